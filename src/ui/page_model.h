// A thin Qt table model over one desk page. The page's cells stay the only
// copy of the data: the model forwards the page's change notifications as
// row insertions, removals and single-cell updates, so views follow every
// change without a full reset.
#pragma once

#include <QAbstractTableModel>

#include "desk/list_page_listener.h"

namespace ordrelay {

class ListPage;

class PageModel final : public QAbstractTableModel, private ListPageListener {
    Q_OBJECT
public:
    explicit PageModel(ListPage& page, QObject* parent = nullptr);
    ~PageModel() override;

    ListPage& page() const { return page_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void rowAboutToBeInserted(const ListPage& page, int row) override;
    void rowInserted(const ListPage& page, int row) override;
    void rowAboutToBeDeleted(const ListPage& page, int row) override;
    void rowDeleted(const ListPage& page, int row) override;
    void rowsAboutToBeCleared(const ListPage& page) override;
    void rowsCleared(const ListPage& page) override;
    void cellChanged(const ListPage& page, int row, int column) override;

    ListPage& page_;
    bool resetting_ = false;
};

}  // namespace ordrelay
