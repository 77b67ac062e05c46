// Calls the automation object by name with arguments of random types and in
// random numbers, between random desk events that fill the tables the
// queries read. Every call must be answered: a result of the method's kind,
// or InvalidArgs / UnknownMethod with a message; never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "automation/automation_methods.h"
#include "automation/automation_object.h"
#include "desk/order_desk.h"
#include "desk/settings.h"
#include "protocol/contract.h"
#include "protocol/execution.h"
#include "protocol/order.h"
#include "protocol/order_state.h"
#include "support/fixed_clock.h"
#include "support/recording_tws_client.h"

namespace {

using namespace ordrelay;

// Aborts so the fuzzer records the input as a crash, with the reason on stderr.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "automation_dispatch_fuzz: %s\n", what.c_str());
    std::abort();
}

// Statuses handed to onOrderStatus, an empty one and unusual names among them beside the common
// ones.
const char* const STATUSES[] = {"Submitted", "Filled", "Cancelled", "PendingCancel", "PreSubmitted",
                                "Inactive", "", "Error", "NoStatus"};
// anyText picks from these half the time, so the texts that events and calls carry often repeat
// and meet one another instead of being always random.
const char* const WORDS[] = {"IBM", "MSFT-SMART-STK-USD", "ES-GLOBEX-FUT-USD-202612", "EUR-IDEALPRO-CASH-USD",
                             "Position", "Avg. Cost", "Filled", "Status", "Order ID", "Symbol", "BUY", "SELL",
                             "LMT", "MKT", "STP LMT", "DAY", "GTC", "outsideRth allOrNone", "NetLiquidation",
                             "U1234567", "1000", "-1", "  12abc", "filled", ""};

// Four of six choices are fixed extremes (NaN, infinity, the most negative double, 1e300); the
// other two take a double from the input.
double anyDouble(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::max();
        case 3: return 1e300;
        default: return in.ConsumeFloatingPoint<double>();
    }
}

std::string anyText(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return WORDS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(WORDS) - 1)];
    return in.ConsumeRandomLengthString(64);
}

// One of seven argument kinds: empty, bool, any 64-bit integer, a small integer from -2 to 2000, a
// double, text, or an Unconvertible holding up to 8 bytes.
AutomationValue anyValue(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: return std::monostate{};
        case 1: return in.ConsumeBool();
        case 2: return in.ConsumeIntegral<std::int64_t>();
        case 3: return static_cast<std::int64_t>(in.ConsumeIntegralInRange<int>(-2, 2000));
        case 4: return anyDouble(in);
        case 5: return anyText(in);
        default: return Unconvertible{in.ConsumeRandomLengthString(8)};
    }
}

// Half the time an id in 995..1010, a band narrow enough that events and calls meet the same ids;
// otherwise any int.
int anyId(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(995, 1010) : in.ConsumeIntegral<int>();
}

Contract anyContract(FuzzedDataProvider& in) {
    Contract c;
    c.symbol = anyText(in);
    // Coin flips keep common values such as STK, USD and empty strings frequent.
    c.secType = in.ConsumeBool() ? "STK" : anyText(in);
    c.exchange = anyText(in);
    c.currency = in.ConsumeBool() ? "USD" : anyText(in);
    c.localSymbol = in.ConsumeBool() ? std::string() : anyText(in);
    c.expiry = in.ConsumeBool() ? std::string() : anyText(in);
    return c;
}

// One event from TWS, the way the decoder would raise it.
void deskEvent(FuzzedDataProvider& in, TwsHandler& h) {
    // Eleven kinds of event, 0 to 10; 10 falls to default and closes the connection.
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: h.onNextValidId(anyId(in)); break;
        case 1:
            // Status, two integers and a price come from the input; the remaining arguments are
            // fixed zeros and an empty string.
            h.onOrderStatus(anyId(in), STATUSES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(STATUSES) - 1)],
                            in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), anyDouble(in), 0, 0, 0, 0, "");
            break;
        case 2: {
            Order o;
            o.action = anyText(in);
            o.orderType = anyText(in);
            o.totalQuantity = in.ConsumeIntegral<int>();
            o.lmtPrice = anyDouble(in);
            o.parentId = in.ConsumeIntegral<int>();
            o.ocaType = in.ConsumeIntegral<int>();
            o.faGroup = anyText(in);
            h.onOpenOrder(anyId(in), anyContract(in), o, OrderState{});
            break;
        }
        case 3:
            h.onPortfolioValue(anyContract(in), in.ConsumeIntegral<int>(), anyDouble(in), anyDouble(in),
                               anyDouble(in), anyDouble(in), anyDouble(in), anyText(in));
            break;
        case 4: h.onAccountValue(anyText(in), anyText(in), anyText(in), anyText(in)); break;
        case 5: h.onError(anyId(in), in.ConsumeIntegralInRange<int>(-1, 2200), anyText(in)); break;
        case 6: {
            Execution e;
            e.execId = anyText(in);
            e.side = anyText(in);
            e.shares = in.ConsumeIntegral<int>();
            e.price = anyDouble(in);
            // Client ids only from 0 to 2.
            e.clientId = in.ConsumeIntegralInRange<int>(0, 2);
            h.onExecutionDetails(anyId(in), anyContract(in), e);
            break;
        }
        case 7: h.onManagedAccounts(anyText(in)); break;
        // A reconnect's settling round, and the current time that ends it.
        case 8: h.BeginReconcile(in.ConsumeIntegralInRange<int>(0, 2)); break;
        case 9: h.onCurrentTime(in.ConsumeIntegral<int>()); break;
        default: h.onConnectionClosed(); break;
    }
}

// spec is what FindAutomationMethod returns for the name as sent, null when unknown; Ok needs a
// spec and a result of the table's kind, UnknownMethod needs no spec, InvalidArgs needs a spec and
// a non-empty message.
void checkAnswered(const MethodSpec* spec, const std::string& name, const CallOutcome& out) {
    switch (out.status) {
        case CallOutcome::Status::Ok:
            if (!spec) fail("unknown method answered Ok: " + name);
            if (out.result.kind != spec->result) fail("result kind differs from the table: " + name);
            return;
        case CallOutcome::Status::UnknownMethod:
            if (spec) fail("known method reported unknown: " + name);
            return;
        case CallOutcome::Status::InvalidArgs:
            if (!spec) fail("unknown method reported as bad arguments: " + name);
            if (out.error.empty()) fail("bad arguments without a message: " + name);
            return;
    }
    // Reached only for a status outside the three handled, which counts as no answer.
    fail("call not answered: " + name);
}

}  // namespace

// Everything is built anew for each input, so no state carries over between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    MemorySettings settings;
    testing::FixedClock clock;
    testing::RecordingTwsClient client;
    OrderDesk desk(settings, clock);
    // Half the inputs run with no client attached.
    desk.SetClient(in.ConsumeBool() ? &client : nullptr);
    desk.SetAutoCancelErrors(in.ConsumeBool());
    AutomationObject object(desk);
    // A sleeper that returns at once, so a method that waits does not slow or hang the run.
    object.SetSleeper([](int) {});
    const auto& methods = AutomationMethods();

    // At most 64 steps per input, ending early once the input is used up.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        // Ten choices: 0 to 2 raise a desk event, 3 sweeps, and 4 to 9, six in ten, make a call.
        int what = in.ConsumeIntegralInRange<int>(0, 9);
        if (what < 3) {
            deskEvent(in, desk.Handler());
            continue;
        }
        if (what == 3) {
            desk.Sweep();
            client.clear();
            continue;
        }
        std::string name;
        // One call in sixteen uses a random name of up to 24 bytes; the rest take a name from the
        // method table.
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            name = in.ConsumeRandomLengthString(24);
        } else {
            name = methods[in.ConsumeIntegralInRange<std::size_t>(0, methods.size() - 1)].name;
            // Each character has a one-in-eight chance of having bit 0x20 flipped, which changes
            // the case of an ASCII letter; the check below looks up the altered name, so Call and
            // FindAutomationMethod must agree on it.
            for (char& c : name)
                if (in.ConsumeIntegralInRange<int>(0, 7) == 0) c ^= 0x20;  // late binding ignores case
        }
        // From none to 18 arguments, each of a random kind, whatever the method expects.
        std::vector<AutomationValue> args(in.ConsumeIntegralInRange<std::size_t>(0, 18));
        for (auto& a : args) a = anyValue(in);
        const CallOutcome out = object.Call(name, args);
        checkAnswered(FindAutomationMethod(name), name, out);
    }
    return 0;
}
