// What a view of a ListPage is told, so a Qt model can follow the cells
// cheaply: "about to" before each structural change, "done" after it, and
// every changed cell after the change.
#pragma once

namespace ordrelay {

class ListPage;

class ListPageListener {
public:
    virtual ~ListPageListener() = default;

    virtual void rowAboutToBeInserted(const ListPage& /*page*/, int /*row*/) {}
    virtual void rowInserted(const ListPage& /*page*/, int /*row*/) {}
    virtual void rowAboutToBeDeleted(const ListPage& /*page*/, int /*row*/) {}
    virtual void rowDeleted(const ListPage& /*page*/, int /*row*/) {}
    // Sent for every ClearRows, also on an empty page.
    virtual void rowsAboutToBeCleared(const ListPage& /*page*/) {}
    virtual void rowsCleared(const ListPage& /*page*/) {}
    // Only when the text really changed.
    virtual void cellChanged(const ListPage& /*page*/, int /*row*/, int /*column*/) {}
};

}  // namespace ordrelay
