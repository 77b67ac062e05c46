/*
 * Draws the toolbar badge as a row of three labels: the paper marker, a coloured lamp and the
 * state text. setState keeps the last state, host, port and lost-servers flag and redraws the
 * lamp, text and tooltip only when one of them differs. The constructor calls it once with Closed,
 * so the badge never starts blank. setPaper shows or hides the marker on its own and switches it
 * between a bright and a grey style, depending on whether the connection it speaks for is the
 * current one.
 */
#include "ui/connection_indicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "desk/connection_text.h"
#include "desk/tws_handler.h"
#include "ui/window_texts.h"

namespace ordrelay {

namespace {

// The pixmap is painted at twice its size with a device pixel ratio of 2, so it stays 12 logical
// pixels but is sharp on dense screens; the 9-pixel circle at 1.5 leaves room for its 1-pixel
// darker outline.
QPixmap lampPixmap(const QColor& color) {
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(12, 12) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color.darker(150), 1));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return pixmap;
}

QColor stateColor(Connection state) {
    // Relies on the enum's order: Connected and every state ordered after it, such as
    // ConnectedSpoken, give green.
    if (state >= Connection::Connected) return QColor(0x2e, 0xa0, 0x43);
    if (state == Connection::Connecting) return QColor(0xe0, 0xa0, 0x20);
    return QColor(0xc8, 0x30, 0x30);
}

// What a script's IsConnected() answers now, for the operator who writes one.
QString scriptView(Connection state) {
    switch (state) {
    case Connection::Connecting: return QStringLiteral("1 (the socket is open, TWS has not confirmed yet)");
    case Connection::Connected: return QStringLiteral("2 (TWS has confirmed the connection)");
    case Connection::ConnectedSpoken:
        return QStringLiteral("3 (TWS has confirmed and sent a message since)");
    case Connection::Closed: break;
    }
    // Closed breaks out of the switch to reach this text, as would any value the switch does not
    // list.
    return QStringLiteral("0 (no connection; retried every five seconds)");
}

const QString PAPER_STYLE = QStringLiteral(
    "QLabel { background: #f0a020; color: black; font-weight: bold; border-radius: 3px; padding: 1px 6px; }");
const QString PAPER_GREY_STYLE = QStringLiteral(
    "QLabel { background: #d8d8d8; color: #707070; font-weight: bold; border-radius: 3px; padding: 1px 6px; }");

}  // namespace

ConnectionIndicator::ConnectionIndicator(QWidget* parent)
    : QWidget(parent), lamp_(new QLabel(this)), label_(new QLabel(this)), paper_(new QLabel(this)) {
    setObjectName(QStringLiteral("connectionIndicator"));
    paper_->setObjectName(QStringLiteral("paperMarker"));
    paper_->setText(QString::fromLatin1(window_texts::PAPER_MARKER));
    paper_->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(6);
    layout->addWidget(paper_);
    layout->addWidget(lamp_);
    layout->addWidget(label_);
    setState(Connection::Closed, std::string(), 0);
}

void ConnectionIndicator::setState(Connection connectionState, const std::string& host, int port, bool ibServersLost) {
    // Because state_ is an empty optional until the first call, the first call never matches here
    // and always draws; later calls with the same four values leave the widgets untouched.
    if (connectionState == state_ && host == host_ && port == port_ && ibServersLost == ibServersLost_) return;
    state_ = connectionState;
    host_ = host;
    port_ = port;
    ibServersLost_ = ibServersLost;
    lamp_->setPixmap(lampPixmap(stateColor(connectionState)));
    label_->setText(QString::fromStdString(ConnectionStateText(connectionState, host, port, ibServersLost)));
    setToolTip(QStringLiteral("TWS or IB Gateway at %1, port %2. Scripts' IsConnected() gives %3.")
                   .arg(QString::fromStdString(host))
                   .arg(port)
                   .arg(scriptView(connectionState)));
}

void ConnectionIndicator::setPaper(bool paper, bool current) {
    paper_->setVisible(paper);
    // The empty-style check forces the first styling: paperCurrent_ starts false, so a first
    // setPaper(true, false) would otherwise match and return with no style at all.
    if (current == paperCurrent_ && !paper_->styleSheet().isEmpty()) return;
    paperCurrent_ = current;
    paper_->setStyleSheet(current ? PAPER_STYLE : PAPER_GREY_STYLE);
    paper_->setToolTip(current ? QStringLiteral("A paper-trading account is in use: orders do not reach a real market.")
                               : QStringLiteral("Not connected. The last connection used a paper-trading account; "
                                                "the next one may not."));
}

QString ConnectionIndicator::text() const { return label_->text(); }

// isHidden reads the marker's own flag, so the answer holds even while the window itself is not
// shown.
bool ConnectionIndicator::paperShown() const { return !paper_->isHidden(); }

}  // namespace ordrelay
