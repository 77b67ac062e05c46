// The ids new orders take. TWS's next valid id says where counting goes on,
// an id TWS reports moves it past that id, and an id once handed to a new
// order is never handed out again, even when TWS's next valid id falls below
// it (orders placed while the connection was down never reached TWS).
#pragma once

#include <functional>

namespace ordrelay {

class OrderIdCounter {
public:
    // The id the next new order takes, unless it is already in use.
    int Next() const { return next_; }
    // TWS's next valid id, also when it is lower than the current value.
    void SetNext(int id) { next_ = id; }
    // TWS reported an order with this id: the next new order takes a higher one.
    void NoteReported(int id);
    // Takes the id for a new order: past every id handed out before and past
    // every id `inUse` names (an id that a row of the tables holds).
    int Take(const std::function<bool(int)>& inUse);
    // The highest id a new order has taken (0 before the first).
    int HighestIssued() const { return highestIssued_; }
    // An id handed out before this program started (kept by the journal):
    // no new order takes it or any lower one.
    void NoteHandedOut(int id) { highestIssued_ = id > highestIssued_ ? id : highestIssued_; }

private:
    int next_ = 1000;
    int highestIssued_ = 0;
};

}  // namespace ordrelay
