/*
 * Simulates TWS on the API wire: it reads each connection's bytes through a client version and
 * client id handshake and then as requests, and answers through the send callback given to the
 * constructor. Requests go from receive to handle, then to the order, account, execution and
 * contract handlers. Order changes run through processFills, tryFill and applyFill, which update
 * orders, fills, positions and cash and report to the owning client. Time comes in as nowMs, so
 * advance must be called to step the market, pace fills, end outages and refresh accounts. While
 * IB's servers are away, reports go to held_ and shownAs_ keeps the orders as they stood before
 * the outage, and endIbOutage releases both in the order they happened.
 */
#include "twsim/simulator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "protocol/field_reader.h"
#include "protocol/field_writer.h"
#include "protocol/order_state.h"
#include "twsim/message_writer.h"

namespace twsim {

using namespace ordrelay;

namespace {

// A client that sends this much without one complete message is not a client.
constexpr std::size_t MAX_BUFFERED = 1 << 20;

// The cast to unsigned char keeps std::toupper defined for bytes above 127, whose plain char value
// can be negative.
std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Always two decimals, e.g. 1234.5 becomes "1234.50".
std::string money(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// One book token: never empty, never containing blanks, so lines split on blanks.
std::string token(const std::string& s) {
    // The empty string becomes "-" so every line keeps the same number of fields. Each whitespace
    // character becomes '_', e.g. "STP LMT" becomes "STP_LMT".
    if (s.empty()) return "-";
    std::string t = s;
    for (char& ch : t)
        if (std::isspace(static_cast<unsigned char>(ch))) ch = '_';
    return t;
}

// Formats in the local time zone. If the text does not fit in 64 bytes, strftime returns 0 and the
// result is empty.
std::string timeText(long long epoch, const char* format) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// A parsed multiplier is used only when it is positive and finite, e.g. 100 scales values by 100.
// Zero, a negative value, NaN or infinity gives 1.0.
double multiplierOf(const Contract& c) {
    double m = parseDoubleLenient(c.multiplier.data(), c.multiplier.data() + c.multiplier.size());
    return (m > 0 && std::isfinite(m)) ? m : 1.0;
}

// Clamps to ±2147483647, so a highest id of 2147483647 plus one stays 2147483647 instead of
// wrapping.
int clampInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, -2147483647LL, 2147483647LL));
}

// Case-insensitive, so "stp lmt" is accepted as a stop limit.
bool knownOrderType(const std::string& type) {
    const std::string t = upper(type);
    return t == "MKT" || t == "LMT" || t == "STP" || t == "STP LMT";
}

// What a transmitted order reports while it works: a stop waits for its
// trigger as "PreSubmitted", as TWS reports it.
template <typename SimOrder>
const char* workingStatus(const SimOrder& o) {
    // Only an untriggered STP or STP LMT gives "PreSubmitted". Market, limit and triggered stops
    // give "Submitted".
    const std::string t = upper(o.order.orderType);
    return (t == "STP" || t == "STP LMT") && !o.stopTriggered ? "PreSubmitted" : "Submitted";
}

}  // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// The local symbol wins over the symbol, and the result is uppercased. Market prices, position
// keys and book lines are all keyed by it.
std::string priceSymbol(const Contract& c) { return upper(c.localSymbol.empty() ? c.symbol : c.localSymbol); }

// E.g. secType "stk" with symbol "aapl" gives "STK|AAPL". The same instrument maps to one position
// whatever case the client used.
std::string positionKey(const Contract& c) { return upper(c.secType) + "|" + priceSymbol(c); }

// A nonzero conId is kept. Otherwise the id comes from the position key: the hash modulo 900000000
// plus 10000000 lies in 10000000..909999999, which fits an int.
int contractIdOf(const Contract& c) {
    if (c.conId != 0) return c.conId;
    return 10000000 + static_cast<int>(hashText(positionKey(c)) % 900000000ULL);
}

Simulator::Simulator(SimOptions options, SendFn send, CloseFn close)
    : options_(std::move(options)),
      send_(std::move(send)),
      close_(std::move(close)),
      wallClock_([] { return static_cast<long long>(std::time(nullptr)); }),
      market_(options_.seed) {
    // The accounts list is never empty after this, which resolveAccount and subscribeAccount rely
    // on when they use front().
    if (options_.accounts.empty()) options_.accounts.push_back("DU1234567");
    for (const auto& a : options_.accounts) accounts_[a].cash = options_.startingCash;
    // Perm ids start at 1000000 plus the seed modulo 1000000, e.g. seed 42 gives 1000042. Each new
    // order takes the next one.
    nextPermId_ = 1000000 + static_cast<int>(options_.seed % 1000000ULL);
}

// ---- connections -------------------------------------------------------

int Simulator::openConnection(long long nowMs) {
    // A negative time means the timer has not started. The first connection starts both timers,
    // and later connections leave them alone.
    if (nextTickAt_ < 0) nextTickAt_ = nowMs + options_.tickMs;
    if (nextAccountUpdateAt_ < 0) nextAccountUpdateAt_ = nowMs + options_.accountUpdateMs;
    const int conn = nextConn_++;
    // operator[] creates the entry with default values. receive then takes it from its initial
    // phase.
    connections_[conn];
    return conn;
}

void Simulator::closeConnection(int conn) { connections_.erase(conn); }

// Returns -1 both for an unknown connection and for one still in its handshake.
int Simulator::clientIdOf(int conn) const {
    auto it = connections_.find(conn);
    return (it == connections_.end() || it->second.phase != Phase::Ready) ? -1 : it->second.clientId;
}

std::vector<int> Simulator::connectionsOfClient(int clientId) const {
    std::vector<int> out;
    for (const auto& [id, c] : connections_)
        if (c.phase == Phase::Ready && c.clientId == clientId) out.push_back(id);
    return out;
}

// "all" takes every connection that is not closed, including those still in their handshake. Text
// starting with a digit or '-' is read as a client id and matches only ready connections. Any
// other text matches none.
std::vector<int> Simulator::connectionsFor(const std::string& target) const {
    std::vector<int> out;
    if (target == "all") {
        for (const auto& [id, c] : connections_)
            if (c.phase != Phase::Closed) out.push_back(id);
        return out;
    }
    const char* b = target.data();
    const char* e = b + target.size();
    if (target.empty() || !(std::isdigit(static_cast<unsigned char>(*b)) || *b == '-')) return out;
    return connectionsOfClient(parseIntLenient(b, e));
}

// Each call appends to the connection's buffer and consumes as many whole fields or requests as it
// holds. The cursor marks how far reading got, and the unread tail stays for the next call.
void Simulator::receive(int conn, const char* data, std::size_t size, long long nowMs) {
    auto it = connections_.find(conn);
    if (it == connections_.end() || it->second.phase == Phase::Closed) return;
    Connection& c = it->second;
    c.in.append(data, size);
    const char* begin = c.in.data();
    const char* end = begin + c.in.size();
    const char* cursor = begin;
    while (c.phase != Phase::Closed) {
        if (c.phase == Phase::AwaitVersion) {
            // When the version field is not complete yet, the loop stops and the bytes wait in the
            // buffer.
            if (!readIntField(cursor, end, c.clientVersion)) break;
            c.serverVersion = options_.serverVersion;
            // The handshake reply goes out before the client id arrives, as the client waits for
            // it before sending the id.
            send_(conn, composeHandshake(c.serverVersion, connectionTimeText()));
            c.phase = Phase::AwaitClientId;
            continue;
        }
        if (c.phase == Phase::AwaitClientId) {
            if (!readIntField(cursor, end, c.clientId)) break;
            finishHandshake(conn, c);
            continue;
        }
        Request r;
        // The layout of a request depends on the server version agreed in the handshake, so that
        // version is passed in.
        const ParseStatus status = parseRequest(cursor, end, c.serverVersion, r);
        if (status == ParseStatus::Incomplete) break;
        if (status == ParseStatus::UnknownId) {
            // Without a layout the rest of the stream cannot be read in step.
            std::fprintf(stderr, "twsim: client %d sent an unknown request id; dropping it\n", c.clientId);
            c.phase = Phase::Closed;
            close_(conn);
            // Returns at once, and nothing more is read from this connection.
            return;
        }
        handle(conn, c, r, nowMs);
    }
    if (c.phase == Phase::Closed) return;
    // The consumed prefix is erased only after the loop, because begin, end and cursor point into
    // c.in and would be invalidated by an erase inside it.
    c.in.erase(0, static_cast<std::size_t>(cursor - begin));
    // Only bytes that are not yet a whole request count here, with a limit of 1 MiB.
    if (c.in.size() > MAX_BUFFERED) {
        std::fprintf(stderr, "twsim: client %d sent %zu bytes without a complete request; dropping it\n",
                     c.clientId, c.in.size());
        c.phase = Phase::Closed;
        close_(conn);
    }
}

// A second connection asking for a client id that a ready connection already holds gets error 326
// and is closed. The first connection is untouched.
void Simulator::finishHandshake(int conn, Connection& c) {
    for (const auto& [id, other] : connections_) {
        if (id != conn && other.phase == Phase::Ready && other.clientId == c.clientId) {
            send_(conn, composeError(-1, 326, texts::CLIENT_ID_IN_USE));
            c.phase = Phase::Closed;
            close_(conn);
            return;
        }
    }
    c.phase = Phase::Ready;
    send_(conn, composeNextValidId(nextValidId(c.clientId)));
    std::string list;
    // The accounts are joined with commas, e.g. "A,B".
    for (const auto& a : options_.accounts) list += (list.empty() ? "" : ",") + a;
    send_(conn, composeManagedAccounts(list));
    // A client that connects while IB's servers are away is told so too.
    if (ibOutage()) send_(conn, composeError(-1, IB_LOST_CODE, texts::IB_LOST));
}

// Returns one past the highest order id this client has placed, or 1 if it has placed none, e.g.
// 41 gives 42.
int Simulator::nextValidId(int clientId) const {
    auto it = highestId_.find(clientId);
    return it == highestId_.end() ? 1 : clampInt(static_cast<long long>(it->second) + 1);
}

// ---- requests ----------------------------------------------------------

void Simulator::handle(int conn, Connection& c, const Request& r, long long nowMs) {
    while (!c.recent.empty() && c.recent.front() <= nowMs - 1000) c.recent.pop_front();
    // recent holds the times of requests accepted in the last second, as pruned just above. Once
    // pacingLimit is reached, the request is refused with error 100 and is not recorded, so
    // refusals do not extend the window. Order requests get the error on their order id, all
    // others on -1.
    if (static_cast<int>(c.recent.size()) >= options_.pacingLimit) {
        const bool orderRequest = r.msgId == req::PLACE_ORDER || r.msgId == req::CANCEL_ORDER;
        send_(conn, composeError(orderRequest ? r.id : -1, 100, texts::PACING));
        // Refusals are counted over REFUSAL_SPAN_MS. With closeAfterRefusals 3, the fourth refusal
        // inside the span closes the connection.
        if (options_.closeAfterRefusals > 0) {
            // What TWS does when a client goes on past the limit.
            while (!c.refusals.empty() && c.refusals.front() <= nowMs - REFUSAL_SPAN_MS) c.refusals.pop_front();
            c.refusals.push_back(nowMs);
            if (static_cast<int>(c.refusals.size()) > options_.closeAfterRefusals) {
                std::fprintf(stderr, "twsim: client %d went on past the message limit; dropping it\n", c.clientId);
                c.phase = Phase::Closed;
                close_(conn);
            }
        }
        return;
    }
    c.recent.push_back(nowMs);

    switch (r.msgId) {
        case req::PLACE_ORDER:
            placeOrder(conn, c, r, nowMs);
            break;
        case req::CANCEL_ORDER:
            cancelOrder(conn, c, r.id);
            break;
        case req::REQ_OPEN_ORDERS:
        case req::REQ_AUTO_OPEN_ORDERS:
            // Only this client's live orders are sent. REQ_ALL_OPEN_ORDERS below drops the client
            // filter.
            sendOpenOrders(conn, false, c.clientId);
            break;
        case req::REQ_ALL_OPEN_ORDERS:
            sendOpenOrders(conn, true, c.clientId);
            break;
        case req::REQ_ACCOUNT_DATA:
            subscribeAccount(conn, c, r.flag, r.text);
            break;
        case req::REQ_EXECUTIONS:
            sendExecutions(conn, r.filter);
            break;
        case req::REQ_IDS:
            send_(conn, composeNextValidId(nextValidId(c.clientId)));
            break;
        case req::REQ_CONTRACT_DATA:
            sendContractDetails(conn, r.contract);
            break;
        case req::REQ_MANAGED_ACCTS: {
            std::string list;
            for (const auto& a : options_.accounts) list += (list.empty() ? "" : ",") + a;
            send_(conn, composeManagedAccounts(list));
            break;
        }
        case req::REQ_CURRENT_TIME:
            send_(conn, composeCurrentTime(wallClock_()));
            break;
        case req::REQ_MKT_DATA:
            // One market data request may produce several messages, and each is sent in turn.
            for (const std::string& m : answerMarketData(market_, r.id, priceSymbol(r.contract), r.flag)) send_(conn, m);
            break;
        default:
            break;  // read in full to stay in step; nothing to answer
    }
}

// An empty code means the first account. A match ignores case but returns the configured spelling.
// An unknown code returns an empty string, which callers treat as unknown.
std::string Simulator::resolveAccount(const std::string& code) const {
    if (code.empty()) return options_.accounts.front();
    for (const auto& a : options_.accounts)
        if (equalsIgnoreCase(a, code)) return a;
    return {};
}

// Error 201, with the reason appended to the fixed rejection text.
void Simulator::reject(int conn, int orderId, const std::string& reason) {
    send_(conn, composeError(orderId, 201, std::string(texts::REJECTED) + reason));
}

// An id that matches this client's live order modifies it. An id that matches a finished order
// gets error 103. A new order with neither symbol nor local symbol gets error 200. The validations
// below then reject in turn: quantity, type, action and account.
void Simulator::placeOrder(int conn, Connection& c, const Request& r, long long nowMs) {
    const OrderKey key{c.clientId, r.id};
    auto existing = orders_.find(key);
    if (existing != orders_.end() && !existing->second.live()) {
        send_(conn, composeError(r.id, 103, texts::DUPLICATE_ID));
        return;
    }
    const Order& o = r.order;
    // Only a new order needs a symbol, because a modification keeps the contract already stored.
    if (existing == orders_.end() && r.contract.symbol.empty() && r.contract.localSymbol.empty()) {
        send_(conn, composeError(r.id, 200, "No security definition has been found for the request"));
        return;
    }
    if (o.totalQuantity <= 0) return reject(conn, r.id, "The order quantity must be greater than zero");
    if (!knownOrderType(o.orderType)) return reject(conn, r.id, "Unsupported order type " + o.orderType);
    const std::string action = upper(o.action);
    // SSHORT is accepted, and tryFill treats it as a sell since only "BUY" buys.
    if (action != "BUY" && action != "SELL" && action != "SSHORT")
        return reject(conn, r.id, "Invalid action " + o.action);
    const std::string account = resolveAccount(o.account);
    if (account.empty()) return reject(conn, r.id, "Unknown account " + o.account);

    if (existing != orders_.end()) {
        SimOrder& s = existing->second;
        // E.g. with 60 filled, a new total of 60 is rejected and 61 is accepted.
        if (o.totalQuantity <= s.filled)
            return reject(conn, r.id, "The order quantity must exceed the filled quantity");
        // A modification changes the order, never the contract or the ids.
        const int permId = s.order.permId;
        s.order = o;
        s.order.orderId = r.id;
        s.order.clientId = c.clientId;
        s.order.permId = permId;
        s.order.account = account;
        s.account = account;
        // An untransmitted order that is now transmitted starts its fill delay now. A working
        // order keeps workingSince, so a modification does not restart the delay.
        if (s.status == "Inactive" && o.transmit) s.workingSince = nowMs;
        if (s.status == "Inactive" && o.transmit) s.status = workingStatus(s);
        else if (s.working()) s.status = workingStatus(s);  // a stop may have become a limit order
        // The status goes out only for a working order. An order that was not transmitted gets the
        // open order message alone.
        notifyOrder(s, s.working());
    } else {
        SimOrder s;
        s.contract = r.contract;
        // The stored contract always carries an id, taken from the client or derived from the key.
        s.contract.conId = contractIdOf(r.contract);
        s.order = o;
        s.order.orderId = r.id;
        s.order.clientId = c.clientId;
        s.order.permId = nextPermId_++;
        s.order.account = account;
        s.account = account;
        // An untransmitted order stays "Inactive". It never fills, and restartTws discards it.
        s.status = o.transmit ? workingStatus(s) : "Inactive";
        s.workingSince = nowMs;
        // The sequence records placement order. Fills and open order listings sort by it.
        s.sequence = ++sequence_;
        // Only new orders raise the highest id, so nextValidId never goes backwards.
        int& highest = highestId_[c.clientId];
        highest = std::max(highest, r.id);
        auto [it, inserted] = orders_.emplace(key, std::move(s));
        notifyOrder(it->second, it->second.working());
    }
    // A marketable order may fill at once when fillDelayMs is 0.
    processFills(nowMs);
}

// Only the caller's own orders can be cancelled. An unknown id gets error 135, and a finished
// order gets error 161 with its perm id.
void Simulator::cancelOrder(int conn, Connection& c, int orderId) {
    auto it = orders_.find(OrderKey{c.clientId, orderId});
    if (it == orders_.end()) {
        send_(conn, composeError(orderId, 135, "Can't find order with id =" + std::to_string(orderId)));
        return;
    }
    SimOrder& o = it->second;
    if (!o.live()) {
        send_(conn, composeError(orderId, 161,
                                 "Cancel attempted when order is not in a cancellable state. Order permId =" +
                                     std::to_string(o.order.permId)));
        return;
    }
    markCancelled(o);
    cancelChildrenAndOca(o, false);
}

// Sends directly to the owning client's connections, not through report, so a cancel reaches them
// even while reports are held.
void Simulator::markCancelled(SimOrder& o) {
    o.status = "Cancelled";
    for (int conn : connectionsOfClient(o.order.clientId)) {
        send_(conn, composeStatus(o));
        send_(conn, composeError(o.order.orderId, 202, texts::CANCELLED));
    }
}

// A cancelled order takes its live children with it. A filled order with a non-empty OCA group
// takes the live orders of that group. Both rules apply within the same client only. Victims are
// gathered first and then cancelled with recursion, so a child's own children go too. Each victim
// is checked again because an earlier recursive call may already have cancelled it.
void Simulator::cancelChildrenAndOca(const SimOrder& o, bool filled) {
    const int clientId = o.order.clientId;
    const bool cancelled = o.status == "Cancelled";
    const std::string oca = o.order.ocaGroup;
    const int orderId = o.order.orderId;
    std::vector<SimOrder*> victims;
    for (auto& [key, other] : orders_) {
        // The order itself, other clients' orders and finished orders are never victims.
        if (key.first != clientId || key.second == orderId || !other.live()) continue;
        if (cancelled && other.order.parentId == orderId) victims.push_back(&other);
        else if (filled && !oca.empty() && other.order.ocaGroup == oca) victims.push_back(&other);
    }
    for (SimOrder* v : victims) {
        if (!v->live()) continue;
        markCancelled(*v);
        cancelChildrenAndOca(*v, false);
    }
}

void Simulator::notifyOrder(const SimOrder& o, bool withStatus) {
    for (int conn : connectionsOfClient(o.order.clientId)) {
        send_(conn, composeOpen(o));
        if (withStatus) send_(conn, composeStatus(o));
    }
}

std::string Simulator::composeStatus(const SimOrder& o) const {
    OrderStatusFields s;
    s.orderId = o.order.orderId;
    s.status = o.status;
    s.filled = o.filled;
    s.remaining = o.remaining();
    s.avgFillPrice = o.avgFillPrice;
    s.permId = o.order.permId;
    s.parentId = o.order.parentId;
    s.lastFillPrice = o.lastFillPrice;
    s.clientId = o.order.clientId;
    return composeOrderStatus(s);
}

std::string Simulator::composeOpen(const SimOrder& o) const {
    OrderState state;
    state.status = o.status;
    return composeOpenOrder(o.contract, o.order, state);
}

// During an outage, the snapshot in shownAs_ is listed instead of the current order, so fills made
// meanwhile stay out of the answer. The listing is sorted by placement sequence.
void Simulator::sendOpenOrders(int conn, bool allClients, int clientId) {
    std::vector<const SimOrder*> live;
    for (const auto& [key, order] : orders_) {
        // TWS answers what it knows: not the fills IB holds back from it.
        auto shown = shownAs_.find(key);
        const SimOrder& o = shown == shownAs_.end() ? order : shown->second;
        if (o.live() && (allClients || key.first == clientId)) live.push_back(&o);
    }
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    for (const SimOrder* o : live) {
        send_(conn, composeOpen(*o));
        // An order that was never transmitted has no working status to report.
        if (o->working()) send_(conn, composeStatus(*o));
    }
}

// ---- accounts ----------------------------------------------------------

void Simulator::subscribeAccount(int conn, Connection& c, bool subscribe, const std::string& code) {
    // Unsubscribing clears every account for this connection. An empty code subscribes the first
    // account, and a known code subscribes that account. A code whose last letter is A and whose
    // rest is known subscribes all accounts, e.g. "X1A" with accounts X1 and X2 takes both.
    // Anything else gets error 321 and leaves the subscriptions as they were.
    if (!subscribe) {
        c.subscribedAccounts.clear();
        return;
    }
    std::set<std::string> wanted;
    if (code.empty()) {
        wanted.insert(options_.accounts.front());
    } else if (std::string a = resolveAccount(code); !a.empty()) {
        wanted.insert(a);
    } else if (code.size() > 1 && (code.back() == 'A' || code.back() == 'a') &&
               !resolveAccount(code.substr(0, code.size() - 1)).empty()) {
        // The advisor's "all accounts" form: the account code followed by A.
        wanted.insert(options_.accounts.begin(), options_.accounts.end());
    } else {
        send_(conn, composeError(-1, 321,
                                 "Error validating request:-'bB' : cause - ReqAcctData: unknown account " + code));
        return;
    }
    // Replaces the previous set and then sends a full snapshot of each account.
    c.subscribedAccounts = wanted;
    for (const auto& a : wanted) sendAccount(conn, a);
}

// Only nonzero positions get a portfolio line. The time message closes the batch.
void Simulator::sendAccount(int conn, const std::string& account) {
    sendAccountValues(conn, account);
    for (const auto& [key, p] : accounts_[account].positions)
        if (p.quantity != 0) sendPortfolio(conn, account, p);
    send_(conn, composeAccountTime(accountTimeText()));
}

double Simulator::marketPriceOf(const Contract& contract) { return market_.price(priceSymbol(contract)); }

// Long positions add to the value and shorts subtract, while gross adds both. E.g. cash 100000 and
// 100 shares at 50 with multiplier 1 give net liquidation 105000. Available funds are 105000 minus
// 25% of 5000, which is 103750, and buying power is four times that, 415000.
void Simulator::sendAccountValues(int conn, const std::string& account) {
    Account& a = accounts_[account];
    double positionValue = 0, gross = 0, unrealized = 0, realized = 0;
    for (const auto& [key, p] : a.positions) {
        const double m = multiplierOf(p.contract);
        const double px = marketPriceOf(p.contract);
        positionValue += p.quantity * px * m;
        gross += std::abs(p.quantity * px * m);
        unrealized += p.quantity * (px - p.averagePrice) * m;
        realized += p.realizedPnl;
    }
    const double netLiq = a.cash + positionValue;
    const double available = netLiq - 0.25 * gross;
    struct Row {
        const char* key;
        std::string value;
        const char* currency;
    };
    // Each row is its own message, and some keys are sent twice, once as BASE and once as USD.
    const Row rows[] = {
        {"AccountCode", account, ""},
        {"AccountType", "INDIVIDUAL", ""},
        {"AvailableFunds", money(available), "USD"},
        {"BuyingPower", money(4 * available), "USD"},
        {"CashBalance", money(a.cash), "BASE"},
        {"CashBalance", money(a.cash), "USD"},
        {"EquityWithLoanValue", money(netLiq), "USD"},
        {"GrossPositionValue", money(gross), "USD"},
        {"NetLiquidation", money(netLiq), "USD"},
        {"NetLiquidationByCurrency", money(netLiq), "BASE"},
        {"NetLiquidationByCurrency", money(netLiq), "USD"},
        {"RealizedPnL", money(realized), "BASE"},
        {"RealizedPnL", money(realized), "USD"},
        {"TotalCashValue", money(a.cash), "USD"},
        {"UnrealizedPnL", money(unrealized), "BASE"},
        {"UnrealizedPnL", money(unrealized), "USD"},
    };
    for (const Row& r : rows) send_(conn, composeAccountValue(r.key, r.value, r.currency, account));
}

void Simulator::sendPortfolio(int conn, const std::string& account, const Position& p) {
    const double m = multiplierOf(p.contract);
    PortfolioFields f;
    f.contract = p.contract;
    f.position = p.quantity;
    f.marketPrice = marketPriceOf(p.contract);
    f.marketValue = p.quantity * f.marketPrice * m;
    // The average cost includes the multiplier, e.g. an average price of 2.50 with multiplier 100
    // gives 250.
    f.averageCost = p.averagePrice * m;
    f.unrealizedPnl = p.quantity * (f.marketPrice - p.averagePrice) * m;
    f.realizedPnl = p.realizedPnl;
    f.accountName = account;
    send_(conn, composePortfolioValue(f));
}

void Simulator::sendContractDetails(int conn, const Contract& contract) {
    // The request needs at least a symbol, a local symbol or a conId.
    if (contract.symbol.empty() && contract.localSymbol.empty() && contract.conId == 0) {
        send_(conn, composeError(-1, 200, "No security definition has been found for the request"));
        return;
    }
    ContractDetails d;
    d.summary = contract;
    d.summary.conId = contractIdOf(contract);
    if (d.summary.secType.empty()) d.summary.secType = "STK";
    if (d.summary.currency.empty()) d.summary.currency = "USD";
    if (d.summary.exchange.empty()) {
        // The exchange the contract was traded on, as the portfolio lacks it.
        const std::string key = positionKey(d.summary);
        // Every account is searched without stopping, so when several accounts hold the position,
        // the last one found gives the exchange.
        for (const auto& [name, a] : accounts_) {
            auto it = a.positions.find(key);
            if (it != a.positions.end() && !it->second.contract.exchange.empty())
                d.summary.exchange = it->second.contract.exchange;
        }
        if (d.summary.exchange.empty()) d.summary.exchange = "SMART";
    }
    // The remaining details are fixed and do not depend on the contract.
    d.marketName = d.summary.symbol;
    d.tradingClass = d.summary.symbol;
    d.minTick = 0.01;
    d.orderTypes = "LMT,MKT,STP,STP LMT";
    d.validExchanges = "SMART,ARCA,ISLAND,NYSE";
    d.priceMagnifier = 1;
    send_(conn, composeContractDetails(d));
}

void Simulator::sendExecutions(int conn, const ExecutionFilter& f) {
    auto digits = [](const std::string& s) {
        std::string d;
        for (char ch : s)
            if (std::isdigit(static_cast<unsigned char>(ch))) d += ch;
        return d;
    };
    // Only the digits of both times are compared, as strings. A fill whose digits sort before the
    // filter's is skipped. This matches time order only when both texts share a fixed-width
    // layout.
    const std::string since = digits(f.time);
    // During an outage, only fills made before it began are visible.
    const std::size_t known = ibOutage() ? heldFrom_ : fills_.size();
    for (std::size_t i = 0; i < known; ++i) {
        const Fill& x = fills_[i];
        // A client id of 0 means every client.
        if (f.clientId != 0 && x.clientId != f.clientId) continue;
        if (!f.acctCode.empty() && !equalsIgnoreCase(f.acctCode, x.account)) continue;
        if (!since.empty() && digits(x.time) < since) continue;
        if (!f.symbol.empty() && !equalsIgnoreCase(f.symbol, x.contract.symbol)) continue;
        if (!f.secType.empty() && !equalsIgnoreCase(f.secType, x.contract.secType)) continue;
        if (!f.exchange.empty() && !equalsIgnoreCase(f.exchange, x.contract.exchange)) continue;
        // "BUY" or "BOT" selects bought fills. Any other non-empty value selects sold ones.
        if (!f.side.empty()) {
            const std::string side = upper(f.side);
            const bool buy = x.side == "BOT";
            if ((side == "BUY" || side == "BOT") != buy) continue;
        }
        Execution e;
        e.execId = x.execId;
        e.time = x.time;
        e.acctNumber = x.account;
        e.exchange = x.contract.exchange.empty() ? "SMART" : x.contract.exchange;
        e.side = x.side;
        e.shares = x.shares;
        e.price = x.price;
        e.permId = x.permId;
        e.clientId = x.clientId;
        e.orderId = x.orderId;
        send_(conn, composeExecutionDetails(x.orderId, x.contract, e));
    }
}

// ---- market and fills --------------------------------------------------

void Simulator::setPrice(const std::string& symbol, double price, long long nowMs) {
    // A new price can make orders fillable, so fills are tried at once.
    market_.setPrice(symbol, price);
    processFills(nowMs);
}

void Simulator::advance(long long nowMs) {
    if (nextTickAt_ < 0) nextTickAt_ = nowMs + options_.tickMs;
    // A tickMs of zero or less is treated as 1 ms.
    const int tick = std::max(1, options_.tickMs);
    // After a long stall, catch up by one step rather than by hundreds.
    if (nowMs - nextTickAt_ > 10LL * tick) nextTickAt_ = nowMs;
    bool stepped = false;
    // E.g. with now at 250 and the next tick at 100, the market steps at 100 and 200, and the next
    // tick becomes 300.
    while (nowMs >= nextTickAt_) {
        market_.step();
        nextTickAt_ += tick;
        stepped = true;
    }
    // With a fill delay, an order can become fillable with no price change, so fills are also
    // tried on calls without a step.
    if (stepped || options_.fillDelayMs > 0) processFills(nowMs);
    // Fills from this call are made before the outage ends, so they go through the held path and
    // are released in order.
    if (ibOutage() && nowMs >= outageEndsAt_) endIbOutage();

    // Periodic account updates, as TWS refreshes subscribed accounts (not
    // while it has no news from IB's servers).
    if (options_.accountUpdateMs > 0 && !ibOutage()) {
        if (nextAccountUpdateAt_ < 0) nextAccountUpdateAt_ = nowMs + options_.accountUpdateMs;
        if (nowMs >= nextAccountUpdateAt_) {
            // The next update is scheduled from now rather than from the missed time, so a late
            // call causes one update and not a burst.
            nextAccountUpdateAt_ = nowMs + options_.accountUpdateMs;
            for (const auto& [conn, c] : connections_) {
                if (c.phase != Phase::Ready) continue;
                for (const auto& account : c.subscribedAccounts) sendAccount(conn, account);
            }
        }
    }
}

// A snapshot of the working orders, sorted by placement, so earlier orders fill first at the same
// price. tryFill checks each order again, because an earlier fill in this pass may have cancelled
// it through its OCA group.
void Simulator::processFills(long long nowMs) {
    std::vector<SimOrder*> working;
    for (auto& [key, o] : orders_)
        if (o.working()) working.push_back(&o);
    std::sort(working.begin(), working.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    for (SimOrder* o : working) tryFill(*o, nowMs);
}

// Each call makes at most one fill. An order waits fillDelayMs after workingSince. A child waits
// for a filled parent, but a parent that cannot be found does not block it. Market orders fill at
// any price, and a buy limit fills when the price is at or below the limit. A stop triggers for a
// buy at or above auxPrice and for a sell at or below it. Once triggered it fills at market, or
// for STP LMT only within the limit too.
bool Simulator::tryFill(SimOrder& o, long long nowMs) {
    if (!o.working() || o.remaining() <= 0) return false;
    if (nowMs < o.workingSince + options_.fillDelayMs) return false;
    if (o.order.parentId != 0) {
        // A child works only once its parent has filled.
        auto parent = orders_.find(OrderKey{o.order.clientId, o.order.parentId});
        if (parent != orders_.end() && parent->second.status != "Filled") return false;
    }
    const double px = marketPriceOf(o.contract);
    const bool buy = upper(o.order.action) == "BUY";
    const std::string type = upper(o.order.orderType);
    const bool limitOk = buy ? px <= o.order.lmtPrice : px >= o.order.lmtPrice;
    if (type == "STP" || type == "STP LMT") {
        // Once set, the trigger stays set even if the price moves back.
        if (!o.stopTriggered) o.stopTriggered = buy ? px >= o.order.auxPrice : px <= o.order.auxPrice;
        if (!o.stopTriggered) return false;
        if (o.status == "PreSubmitted") {
            // Triggered: TWS now works it and says so.
            holdView(o);
            o.status = "Submitted";
            report(o.order.clientId, composeStatus(o));
        }
        if (type == "STP LMT" && !limitOk) return false;
    } else if (type == "LMT") {
        if (!limitOk) return false;
    }
    // With partSize 100, an order of 250 fills 100, 100 and then 50 over three calls.
    const int part = options_.partSize > 0 ? std::min(o.remaining(), options_.partSize) : o.remaining();
    applyFill(o, part, px);
    return true;
}

void Simulator::applyFill(SimOrder& o, int quantity, double px) {
    holdView(o);
    const bool buy = upper(o.order.action) == "BUY";
    const double previous = static_cast<double>(o.filled);
    o.filled += quantity;
    // A weighted average, e.g. 100 at 10 followed by 50 at 13 gives (1000 + 650) / 150 = 11.
    o.avgFillPrice = (o.avgFillPrice * previous + px * quantity) / o.filled;
    o.lastFillPrice = px;
    if (o.remaining() == 0) o.status = "Filled";

    Fill f;
    char id[32];
    // Each fill takes the next counter value, written as eight hex digits, e.g. 26 becomes
    // 0000001a.
    std::snprintf(id, sizeof id, "0000e0d5.%08x.01.01", static_cast<unsigned>(nextExecId_++));
    f.execId = id;
    f.time = executionTimeText();
    f.account = o.account;
    f.clientId = o.order.clientId;
    f.orderId = o.order.orderId;
    f.permId = o.order.permId;
    f.contract = o.contract;
    f.side = buy ? "BOT" : "SLD";
    f.shares = quantity;
    f.price = px;
    fills_.push_back(f);

    // Position, cash and realised P&L of the account.
    Account& a = accounts_[o.account];
    // The position's contract is stored on its first fill and is not replaced later.
    Position& p = a.positions[positionKey(o.contract)];
    if (p.contract.symbol.empty() && p.contract.localSymbol.empty()) p.contract = o.contract;
    const double m = multiplierOf(o.contract);
    const long long q = buy ? quantity : -static_cast<long long>(quantity);
    // Cash changes by signed quantity times price times multiplier, e.g. buying 10 at 20 with
    // multiplier 1 takes 200.
    a.cash -= static_cast<double>(q) * px * m;
    const long long before = p.quantity;
    long long after = before + q;
    // Clamped so the later cast to int cannot overflow.
    after = std::clamp<long long>(after, -2147483647LL, 2147483647LL);
    // Opening or adding moves the average, e.g. long 100 at 10 plus a buy of 50 at 13 gives 11.
    if (before == 0 || (before > 0) == (q > 0)) {
        p.averagePrice = (p.averagePrice * std::llabs(before) + px * std::llabs(q)) /
                         static_cast<double>(std::llabs(before) + std::llabs(q));
    } else {
        // Reducing realises the closed part. E.g. long 100 at 10 and a sale of 150 at 12 closes
        // 100 for +200, leaving short 50 with an average of 12. For short 100 at 10 and a buy of
        // 40 at 8, the realised amount is 40 × (8 − 10) × −1 = +80.
        const long long closing = std::min(std::llabs(q), std::llabs(before));
        p.realizedPnl += static_cast<double>(closing) * (px - p.averagePrice) * m * (before > 0 ? 1 : -1);
        if (after == 0) p.averagePrice = 0;
        else if ((after > 0) != (before > 0)) p.averagePrice = px;
    }
    p.quantity = static_cast<int>(after);

    Execution e;
    e.execId = f.execId;
    e.time = f.time;
    e.acctNumber = f.account;
    e.exchange = o.contract.exchange.empty() ? "SMART" : o.contract.exchange;
    e.side = f.side;
    e.shares = quantity;
    e.price = px;
    e.permId = f.permId;
    e.clientId = f.clientId;
    e.orderId = f.orderId;
    // The status, open order and execution all go through report, so during an outage they are
    // held.
    report(o.order.clientId, composeStatus(o));
    report(o.order.clientId, composeOpen(o));
    report(o.order.clientId, composeExecutionDetails(o.order.orderId, o.contract, e));
    // During an outage, account pushes are skipped and the position is noted so endIbOutage can
    // send it. OCA cancels still happen now.
    if (ibOutage()) {
        heldPositions_.insert({o.account, positionKey(o.contract)});
        if (!o.order.ocaGroup.empty()) cancelChildrenAndOca(o, true);
        return;
    }
    // Every ready connection subscribed to the account gets the values, this position's line and
    // the time.
    for (const auto& [conn, c] : connections_) {
        if (c.phase != Phase::Ready || !c.subscribedAccounts.count(o.account)) continue;
        sendAccountValues(conn, o.account);
        sendPortfolio(conn, o.account, p);
        send_(conn, composeAccountTime(accountTimeText()));
    }
    // One fill in a one-cancels-all group cancels the group's other orders.
    if (!o.order.ocaGroup.empty()) cancelChildrenAndOca(o, true);
}

// ---- IB's servers and TWS's restarts ------------------------------------

void Simulator::report(int clientId, const std::string& bytes) {
    // Held messages keep their client id, so they go to whichever connections that client has when
    // the outage ends.
    if (ibOutage()) {
        held_.emplace_back(clientId, bytes);
        return;
    }
    for (int conn : connectionsOfClient(clientId)) send_(conn, bytes);
}

void Simulator::holdView(const SimOrder& o) {
    // emplace leaves an existing entry in place, so the view kept is the order as it stood before
    // its first change in the outage.
    if (ibOutage()) shownAs_.emplace(OrderKey{o.order.clientId, o.order.orderId}, o);
}

void Simulator::beginIbOutage(long long nowMs, long long durationMs, bool dataLost) {
    // Only the first begin records where the held fills start, resets the data-lost flag and tells
    // clients. Beginning again during an outage only moves the end time, which can also shorten
    // it, and can turn on data loss.
    if (!ibOutage()) {
        heldFrom_ = fills_.size();
        outageDataLost_ = false;
        for (const auto& [conn, c] : connections_)
            if (c.phase == Phase::Ready) send_(conn, composeError(-1, IB_LOST_CODE, texts::IB_LOST));
    }
    outageDataLost_ = outageDataLost_ || dataLost;
    outageEndsAt_ = nowMs + std::max(0LL, durationMs);
    // A duration of zero or less ends the outage at once and releases what was held.
    if (durationMs <= 0) endIbOutage();
}

// The order is: held reports first, then either cleared subscriptions or a refresh of the noted
// positions, and last the restored message.
void Simulator::endIbOutage() {
    if (!ibOutage()) return;
    outageEndsAt_ = -1;
    // What IB's servers did meanwhile reaches the clients now, in the order it happened.
    for (const auto& [clientId, bytes] : held_)
        for (int conn : connectionsOfClient(clientId)) send_(conn, bytes);
    for (auto& [conn, c] : connections_) {
        if (c.phase != Phase::Ready) continue;
        if (outageDataLost_) {
            // Data lost: subscriptions must be made again.
            c.subscribedAccounts.clear();
            continue;
        }
        std::set<std::string> accountsSent;
        // Each subscribed account gets its values once, followed by a portfolio line for each
        // noted position of that account.
        for (const auto& [account, key] : heldPositions_) {
            if (!c.subscribedAccounts.count(account)) continue;
            if (accountsSent.insert(account).second) sendAccountValues(conn, account);
            sendPortfolio(conn, account, accounts_[account].positions[key]);
        }
        if (!accountsSent.empty()) send_(conn, composeAccountTime(accountTimeText()));
    }
    for (const auto& [conn, c] : connections_) {
        if (c.phase != Phase::Ready) continue;
        // Each ready connection gets one restored message, and its code says whether data was
        // lost.
        send_(conn, outageDataLost_ ? composeError(-1, IB_RESTORED_DATA_LOST_CODE, texts::IB_RESTORED_DATA_LOST)
                                    : composeError(-1, IB_RESTORED_CODE, texts::IB_RESTORED));
    }
    held_.clear();
    shownAs_.clear();
    heldPositions_.clear();
}

void Simulator::restartTws() {
    // The connections go with the restart, and what was held back with them:
    // the clients learn the truth when they ask again.
    outageEndsAt_ = -1;
    // Held reports are dropped and not sent. Only this simulator state changes here, and the
    // connections themselves are not touched.
    held_.clear();
    shownAs_.clear();
    heldPositions_.clear();
    // Only orders that were never transmitted are erased. Working and finished orders survive the
    // restart.
    for (auto it = orders_.begin(); it != orders_.end();) {
        if (it->second.status == "Inactive") it = orders_.erase(it);
        else ++it;
    }
}

// ---- texts -------------------------------------------------------------

std::string Simulator::connectionTimeText() const { return timeText(wallClock_(), "%Y%m%d %H:%M:%S %Z"); }
// The format puts two spaces between the date and the time.
std::string Simulator::executionTimeText() const { return timeText(wallClock_(), "%Y%m%d  %H:%M:%S"); }
// Hours and minutes only.
std::string Simulator::accountTimeText() const { return timeText(wallClock_(), "%H:%M"); }

// Lines are grouped as order, terms, prices, exec and position. The three order groups walk the
// same list in the same order, and each line carries the client id and order id, so they match up.
// token keeps each text field to one blank-free word.
std::vector<std::string> Simulator::bookLines() const {
    std::vector<std::string> out;
    std::vector<const SimOrder*> all;
    for (const auto& [key, o] : orders_) all.push_back(&o);
    for (const SimOrder* o : all) {
        // The fields are: client id, order id, status, filled, remaining, action, total quantity,
        // type, symbol, account, average fill price and perm id.
        out.push_back("order " + std::to_string(o->order.clientId) + " " + std::to_string(o->order.orderId) + " " +
                      o->status + " " + std::to_string(o->filled) + " " + std::to_string(o->remaining()) + " " +
                      token(upper(o->order.action)) + " " + std::to_string(o->order.totalQuantity) + " " +
                      token(upper(o->order.orderType)) + " " + token(priceSymbol(o->contract)) + " " +
                      token(o->account) + " " + formatGeneral(o->avgFillPrice, 9) + " " +
                      std::to_string(o->order.permId));
    }
    // The time in force as last placed or modified, kept apart so the order line stays as it was.
    for (const SimOrder* o : all) {
        out.push_back("terms " + std::to_string(o->order.clientId) + " " + std::to_string(o->order.orderId) + " " +
                      token(o->order.tif) + " " + token(o->order.goodTillDate) + " " + token(o->order.goodAfterTime));
    }
    // The prices as last placed or modified (a modification changes them).
    for (const SimOrder* o : all) {
        out.push_back("prices " + std::to_string(o->order.clientId) + " " + std::to_string(o->order.orderId) + " " +
                      formatGeneral(o->order.lmtPrice, 9) + " " + formatGeneral(o->order.auxPrice, 9));
    }
    // The fills are listed in the order they happened.
    for (const Fill& f : fills_) {
        out.push_back("exec " + f.execId + " " + std::to_string(f.clientId) + " " + std::to_string(f.orderId) + " " +
                      f.side + " " + std::to_string(f.shares) + " " + formatGeneral(f.price, 9) + " " +
                      token(priceSymbol(f.contract)) + " " + token(f.account));
    }
    // Positions are listed even at zero quantity, unlike the account snapshots, which skip them.
    for (const auto& [name, a] : accounts_) {
        for (const auto& [key, p] : a.positions) {
            out.push_back("position " + token(name) + " " + token(priceSymbol(p.contract)) + " " +
                          token(upper(p.contract.secType)) + " " + std::to_string(p.quantity) + " " +
                          formatGeneral(p.averagePrice, 9));
        }
    }
    return out;
}

// A connection still in its handshake shows "-" for its client id and "handshake" for its state.
// Closed connections are left out.
std::vector<std::string> Simulator::clientLines() const {
    std::vector<std::string> out;
    for (const auto& [id, c] : connections_) {
        if (c.phase == Phase::Closed) continue;
        const bool ready = c.phase == Phase::Ready;
        out.push_back("client " + std::to_string(id) + " " + (ready ? std::to_string(c.clientId) : "-") + " " +
                      (ready ? "ready" : "handshake") + " " + std::to_string(c.serverVersion));
    }
    return out;
}

}  // namespace twsim
