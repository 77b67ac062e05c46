#include "ui/connection_indicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "ui/window_texts.h"

namespace ordrelay {

namespace {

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

QColor stateColor(int state) {
    switch (state) {
    case 1: return QColor(0xe0, 0xa0, 0x20);  // connecting
    case 2:
    case 3: return QColor(0x2e, 0xa0, 0x43);  // connected
    default: return QColor(0xc8, 0x30, 0x30);  // closed
    }
}

}  // namespace

ConnectionIndicator::ConnectionIndicator(QWidget* parent)
    : QWidget(parent), lamp_(new QLabel(this)), label_(new QLabel(this)), paper_(new QLabel(this)) {
    setObjectName(QStringLiteral("connectionIndicator"));
    paper_->setObjectName(QStringLiteral("paperMarker"));
    paper_->setText(QString::fromLatin1(window_texts::PAPER_MARKER));
    paper_->setStyleSheet(QStringLiteral(
        "QLabel { background: #f0a020; color: black; font-weight: bold; border-radius: 3px; padding: 1px 6px; }"));
    paper_->setToolTip(QStringLiteral("A paper-trading account is in use: orders do not reach a real market."));
    paper_->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(6);
    layout->addWidget(paper_);
    layout->addWidget(lamp_);
    layout->addWidget(label_);
    setState(0, std::string(), 0);
}

void ConnectionIndicator::setState(int connectionState, const std::string& host, int port) {
    if (connectionState == state_ && host == host_ && port == port_) return;
    state_ = connectionState;
    host_ = host;
    port_ = port;
    const int known = connectionState >= 0 && connectionState <= 3 ? connectionState : 0;
    lamp_->setPixmap(lampPixmap(stateColor(known)));
    label_->setText(QStringLiteral("%1 (%2)  %3:%4")
                        .arg(QString::fromLatin1(window_texts::STATE_TEXTS[known]))
                        .arg(connectionState)
                        .arg(QString::fromStdString(host))
                        .arg(port));
    setToolTip(QStringLiteral("TWS connection state %1 (%2), %3 port %4")
                   .arg(connectionState)
                   .arg(QString::fromLatin1(window_texts::STATE_TEXTS[known]), QString::fromStdString(host))
                   .arg(port));
}

void ConnectionIndicator::setPaper(bool paper) { paper_->setVisible(paper); }

QString ConnectionIndicator::text() const { return label_->text(); }

bool ConnectionIndicator::paperShown() const { return !paper_->isHidden(); }

bool ConnectionIndicator::IsPaperAccountList(const std::string& accounts) {
    std::size_t start = 0;
    while (start <= accounts.size()) {
        std::size_t end = accounts.find(',', start);
        if (end == std::string::npos) end = accounts.size();
        std::size_t i = start;
        while (i < end && accounts[i] == ' ') ++i;
        if (i < end && accounts[i] == 'D') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace ordrelay
