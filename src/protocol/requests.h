// Composers of every request message the client sends to TWS, one per
// request. Each appends exactly one whole message (message id, version,
// fields) to `out` and touches nothing else, so the simulator, tests and
// benchmarks can produce the client's bytes without a socket.
#pragma once

#include <string>

#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/scanner_subscription.h"

namespace ordrelay {

// Handshake constants.
inline constexpr int CLIENT_VERSION = 37;
// The handshake in TwsSocketClient refuses a server below this version: it drops the connection,
// then reports UPDATE_TWS with id -1.
inline constexpr int MIN_SERVER_VERSION = 38;
// A server at or above this version sends its connection time as a text field right after its
// version. The handshake reads both before it answers. Example: version 30 sends the time, so the
// time is read, but 30 is still below MIN_SERVER_VERSION, so the connection is dropped and the
// time is cleared again.
inline constexpr int MIN_SERVER_VERSION_WITH_TIME = 20;
// From this server version on placeOrder carries the two clearing fields.
inline constexpr int MIN_SERVER_VERSION_CLEARING = 39;

// Outgoing message ids.
namespace outgoing {
// Each composer writes its own id from this namespace as the message's first field, so changing a
// value changes the bytes sent for that request.
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int PLACE_ORDER = 3;
inline constexpr int CANCEL_ORDER = 4;
inline constexpr int REQ_OPEN_ORDERS = 5;
inline constexpr int REQ_ACCOUNT_DATA = 6;
inline constexpr int REQ_EXECUTIONS = 7;
inline constexpr int REQ_IDS = 8;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_MKT_DEPTH = 10;
inline constexpr int CANCEL_MKT_DEPTH = 11;
inline constexpr int REQ_NEWS_BULLETINS = 12;
inline constexpr int CANCEL_NEWS_BULLETINS = 13;
inline constexpr int SET_SERVER_LOGLEVEL = 14;
inline constexpr int REQ_AUTO_OPEN_ORDERS = 15;
inline constexpr int REQ_ALL_OPEN_ORDERS = 16;
inline constexpr int REQ_MANAGED_ACCTS = 17;
inline constexpr int REQ_FA = 18;
inline constexpr int REPLACE_FA = 19;
inline constexpr int REQ_HISTORICAL_DATA = 20;
inline constexpr int EXERCISE_OPTIONS = 21;
inline constexpr int REQ_SCANNER_SUBSCRIPTION = 22;
inline constexpr int CANCEL_SCANNER_SUBSCRIPTION = 23;
inline constexpr int REQ_SCANNER_PARAMETERS = 24;
inline constexpr int CANCEL_HISTORICAL_DATA = 25;
inline constexpr int REQ_CURRENT_TIME = 49;
inline constexpr int REQ_REAL_TIME_BARS = 50;
inline constexpr int CANCEL_REAL_TIME_BARS = 51;
}  // namespace outgoing

// TwsSocketClient calls every composer only while connected and while its unsent output is below
// its limit. The composers themselves check no connection state.
void composeRequestMarketData(std::string& out, int tickerId, const Contract& contract,
                              const std::string& genericTicks, bool snapshot);
// Cancels and other id-only requests are refused by TwsSocketClient under the same id they carry,
// so a sink can match the 504 to the subscription.
void composeCancelMarketData(std::string& out, int tickerId);
// serverVersion decides only whether the clearing fields are written.
void composePlaceOrder(std::string& out, int serverVersion, int orderId, const Contract& contract,
                       const Order& order);
void composeCancelOrder(std::string& out, int orderId);
void composeRequestOpenOrders(std::string& out);
void composeRequestAccountUpdates(std::string& out, bool subscribe, const std::string& accountCode);
void composeRequestExecutions(std::string& out, const ExecutionFilter& filter);
// TwsSocketClient reports a refusal of this request under numIds as the error id, not under -1.
void composeRequestIds(std::string& out, int numIds);
void composeRequestContractDetails(std::string& out, const Contract& contract);
void composeRequestMarketDepth(std::string& out, int tickerId, const Contract& contract, int numRows);
void composeCancelMarketDepth(std::string& out, int tickerId);
void composeRequestNewsBulletins(std::string& out, bool allMessages);
void composeCancelNewsBulletins(std::string& out);
void composeSetServerLogLevel(std::string& out, int level);
void composeRequestAutoOpenOrders(std::string& out, bool autoBind);
void composeRequestAllOpenOrders(std::string& out);
void composeRequestManagedAccounts(std::string& out);
void composeRequestFaData(std::string& out, int faDataType);
void composeReplaceFaData(std::string& out, int faDataType, const std::string& xml);
// Arguments in interface order; the wire order of the texts differs.
void composeRequestHistoricalData(std::string& out, int tickerId, const Contract& contract,
                                  const std::string& endDateTime, const std::string& durationText,
                                  const std::string& barSizeSetting, const std::string& whatToShow,
                                  int useRth, int formatDate);
// TwsSocketClient reports a refusal of this request under id -1, although the request carries
// tickerId.
void composeExerciseOptions(std::string& out, int tickerId, const Contract& contract, int exerciseAction,
                            int exerciseQuantity, const std::string& account, int override);
void composeCancelHistoricalData(std::string& out, int tickerId);
// TwsSocketClient passes useRth through unchanged as a bool, unlike the int useRth of
// composeRequestHistoricalData.
void composeRequestRealTimeBars(std::string& out, int tickerId, const Contract& contract, int barSize,
                                const std::string& whatToShow, bool useRth);
void composeCancelRealTimeBars(std::string& out, int tickerId);
void composeCancelScannerSubscription(std::string& out, int tickerId);
void composeRequestScannerParameters(std::string& out);
// The subscription's fields are written in the struct's declared order, so tickerId is the only
// value taken from outside it.
void composeRequestScannerSubscription(std::string& out, int tickerId, const ScannerSubscription& subscription);
// Like the other composers without arguments, it writes a message of fixed content, which
// TwsSocketClient reports under id -1 when it is refused.
void composeRequestCurrentTime(std::string& out);

}  // namespace ordrelay
