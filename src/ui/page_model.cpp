/*
 * Adapts one ListPage to Qt's table model: row and column counts and cell texts are read from the
 * page on every call, and the listener hooks turn each of the page's before/after notifications
 * into the matching Qt begin/end pair. Registration as a listener happens at construction and ends
 * in the destructor, so the page never calls a model that is gone. Clearing is reported as a model
 * reset, and a changed cell as a dataChanged of that one index for both roles the model answers.
 */
#include "ui/page_model.h"

#include "desk/list_page.h"

namespace ordrelay {

PageModel::PageModel(ListPage& page, QObject* parent) : QAbstractTableModel(parent), page_(page) {
    page_.addListener(this);
}

PageModel::~PageModel() { page_.removeListener(this); }

// A valid parent means a child level, and this table has none, so it gets no rows and no columns.
int PageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : page_.RowCount(); }

int PageModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : page_.columnCount();
}

QVariant PageModel::data(const QModelIndex& index, int role) const {
    // An index that belongs to another model is answered with nothing rather than read as a row
    // and column of this page.
    if (!index.isValid() || index.model() != this) return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const std::string& text = page_.CellText(index.row(), index.column());
    // The whole message text on hover: the log's first column is often cut.
    if (role == Qt::ToolTipRole && text.empty()) return {};
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QVariant PageModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= page_.columnCount()) return {};
    return QString::fromStdString(page_.columnTitles()[static_cast<std::size_t>(section)]);
}

Qt::ItemFlags PageModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// The page calls this before it changes its rows and rowInserted after; Qt requires the row count
// to change only between the two calls.
void PageModel::rowAboutToBeInserted(const ListPage&, int row) { beginInsertRows(QModelIndex(), row, row); }

void PageModel::rowInserted(const ListPage&, int) { endInsertRows(); }

void PageModel::rowAboutToBeDeleted(const ListPage&, int row) { beginRemoveRows(QModelIndex(), row, row); }

void PageModel::rowDeleted(const ListPage&, int) { endRemoveRows(); }

void PageModel::rowsAboutToBeCleared(const ListPage&) {
    // Clearing an empty page changes nothing a view can see.
    resetting_ = page_.RowCount() > 0;
    if (resetting_) beginResetModel();
}

void PageModel::rowsCleared(const ListPage&) {
    // endResetModel runs only if beginResetModel did, which keeps the pair balanced when an empty
    // page is cleared.
    if (resetting_) endResetModel();
    resetting_ = false;
}

void PageModel::cellChanged(const ListPage&, int row, int column) {
    const QModelIndex cell = index(row, column);
    // Both roles are named because the tooltip shows the same text as the cell.
    emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

}  // namespace ordrelay
