/*
 * Builds a read-only table over a PageModel that it owns as a child object, sizes the columns from
 * the page's defaults, and then lays any stored layout over them. The layout lives in Settings
 * under a section named from the window title and the page's control id, as two byte blobs of
 * little-endian 32-bit integers: the widths indexed by logical column, and for each display
 * position the logical column shown there. SaveLayout writes both blobs and LoadLayout applies
 * them only when both are present, so the constructor's default widths remain whenever either is
 * missing.
 */
#include "ui/page_view.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>

#include "desk/list_page.h"
#include "desk/settings.h"
#include "ui/page_model.h"

namespace ordrelay {

namespace {
constexpr const char* WIDTH_ENTRY = "Width";
constexpr const char* ORDER_ENTRY = "Order";
}  // namespace

PageView::PageView(ListPage& page, Settings& settings, const std::string& windowTitle, int fullWidth,
                   QWidget* parent)
    : QTableView(parent),
      model_(new PageModel(page, this)),
      settings_(settings),
      section_(LayoutSection(windowTitle, page.controlId())) {
    setObjectName(QStringLiteral("page%1").arg(page.controlId()));
    setModel(model_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    setAlternatingRowColors(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setTabKeyNavigation(false);

    // A report list: no row numbers, rows of one text line each.
    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Each row is one line of the font plus 4 pixels; with Fixed mode, the rows never resize to
    // fit their content.
    rows->setDefaultSectionSize(fontMetrics().height() + 4);
    rows->setMinimumSectionSize(1);

    QHeaderView* columns = horizontalHeader();
    columns->setSectionsMovable(true);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A minimum of 0 lets a default or stored width below the style's minimum take effect as it
    // is.
    columns->setMinimumSectionSize(0);
    columns->setSectionResizeMode(QHeaderView::Interactive);

    applyDefaultWidths(fullWidth);
    // Defaults first, so a stored layout overrides them.
    LoadLayout();
}

PageView::~PageView() = default;

void PageView::applyDefaultWidths(int fullWidth) {
    const ListPage& page = model_->page();
    const std::vector<int>& defaults = page.defaultColumnWidths();
    QHeaderView* columns = horizontalHeader();
    const QFontMetrics metrics = fontMetrics();
    // A cell's text sits between margins of about one character each side.
    const int cellPadding = 2 * metrics.averageCharWidth() + 4;
    // A REST column is sized last, from what the others leave.
    int used = 0;
    int rest = -1;
    for (int column = 0; column < page.columnCount(); ++column) {
        // Columns beyond the page's default list get the general default width.
        int width = column < static_cast<int>(defaults.size()) ? defaults[static_cast<std::size_t>(column)]
                                                             : ListPage::DEFAULT_COLUMN_WIDTH;
        // Only the first REST_WIDTH column fills the remaining space; any later one is sized to
        // fit instead.
        if (width == ListPage::REST_WIDTH) {
            if (rest < 0) rest = column;
            else width = ListPage::FIT_WIDTH;
        }
        if (width == ListPage::FULL_WIDTH) width = std::max(fullWidth, ListPage::DEFAULT_COLUMN_WIDTH);
        // A fitted column is at least as wide as its header's hint, and is widened to the sample
        // text plus padding; an average character width of 7 gives a padding of 2*7+4 = 18 pixels.
        if (width == ListPage::FIT_WIDTH) {
            const std::string_view sample = page.defaultColumnSample(column);
            width = columns->sectionSizeHint(column);
            if (!sample.empty())
                width = std::max(width, metrics.horizontalAdvance(QString::fromUtf8(
                                            sample.data(), static_cast<qsizetype>(sample.size()))) +
                                            cellPadding);
        }
        if (width == ListPage::REST_WIDTH) continue;
        columns->resizeSection(column, width);
        // Only the columns left of the rest column are counted, so columns after it do not shrink
        // it.
        if (rest < 0) used += width;
    }
    preferredWidth_ = 0;
    if (rest >= 0) {
        // Wide enough for a short sentence even when the page is narrow.
        const int width = std::max(fullWidth - used, 45 * metrics.averageCharWidth());
        columns->resizeSection(rest, width);
        preferredWidth_ = used + width;
    }
}

ListPage& PageView::page() const { return model_->page(); }

std::string PageView::LayoutSection(const std::string& windowTitle, int controlId) {
    std::string title = windowTitle;
    // For example, the title "My Window" with control id 7 gives "ListView_My_Window_7".
    std::replace(title.begin(), title.end(), ' ', '_');
    return "ListView_" + title + "_" + std::to_string(controlId);
}

std::vector<std::uint8_t> PageView::PackInts(const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 4);
    for (std::int32_t value : values) {
        const auto bits = static_cast<std::uint32_t>(value);
        // Low byte first: 300 (0x12C) becomes 2C 01 00 00, and -1 becomes FF FF FF FF.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

std::vector<std::int32_t> PageView::UnpackInts(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int32_t> values;
    values.reserve(bytes.size() / 4);
    // One to three trailing bytes that do not make up a whole integer are dropped.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const std::uint32_t bits = std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                                   std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24;
        values.push_back(static_cast<std::int32_t>(bits));
    }
    return values;
}

void PageView::LoadLayout() {
    const int n = model_->columnCount();
    const std::vector<std::uint8_t> widthBytes = settings_.readBytes(section_, WIDTH_ENTRY);
    if (widthBytes.empty()) return;
    const std::vector<std::uint8_t> orderBytes = settings_.readBytes(section_, ORDER_ENTRY);
    if (orderBytes.empty()) return;
    const std::vector<std::int32_t> widths = UnpackInts(widthBytes);
    const std::vector<std::int32_t> order = UnpackInts(orderBytes);

    QHeaderView* columns = horizontalHeader();
    for (int i = 0; i < n && i < static_cast<int>(widths.size()); ++i)
        columns->resizeSection(i, static_cast<int>(static_cast<std::uint32_t>(widths[static_cast<std::size_t>(i)]) & 0xFFFFu));

    // The stored order names, for each display position from the left, the
    // column shown there. A short list places the columns it names first;
    // a list that names a column twice or one that does not exist is
    // ignored, as the list control would refuse it.
    const int k = std::min(n, static_cast<int>(order.size()));
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (int v = 0; v < k; ++v) {
        const std::int32_t logical = order[static_cast<std::size_t>(v)];
        // The whole list is checked before anything moves, so a bad list leaves the order as it
        // was; the widths have already been applied.
        if (logical < 0 || logical >= n || seen[static_cast<std::size_t>(logical)]) return;
        seen[static_cast<std::size_t>(logical)] = true;
    }
    // Positions left of v are already settled, so each move brings the named column into place;
    // with three columns, the order {2,0} moves column 2 to the front, giving 2,0,1, and column 0
    // is then already at position 1.
    for (int v = 0; v < k; ++v) {
        const int logical = order[static_cast<std::size_t>(v)];
        const int from = columns->visualIndex(logical);
        if (from != v) columns->moveSection(from, v);
    }
}

void PageView::SaveLayout() {
    const int n = model_->columnCount();
    QHeaderView* columns = horizontalHeader();
    std::vector<std::int32_t> widths(static_cast<std::size_t>(n));
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The widths are stored by logical index and the order by display position, which is the
        // pairing LoadLayout reads back.
        widths[static_cast<std::size_t>(i)] = columns->sectionSize(i);
        order[static_cast<std::size_t>(i)] = columns->logicalIndex(i);
    }
    settings_.writeBytes(section_, WIDTH_ENTRY, PackInts(widths));
    settings_.writeBytes(section_, ORDER_ENTRY, PackInts(order));
}

std::vector<int> PageView::selectedRowsInOrder() const {
    std::vector<int> rows;
    if (!selectionModel()) return rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    // selectedRows returns rows in the order they were selected, so they are sorted to run top to
    // bottom.
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace ordrelay
