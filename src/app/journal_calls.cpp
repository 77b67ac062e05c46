/*
 * Turns each answered automation call into a journal entry for the recorder. Successful read-only
 * calls go only to the recorder's per-caller read count when it keeps one. Every other call
 * becomes one entry: its arguments named by the method's parameters, its outcome as text, the
 * caller and process id, and an order id when the call handed one out or took one as its first
 * argument. waitWritten just waits on the recorder.
 */
#include "app/journal_calls.h"

#include <string>
#include <variant>

#include "automation/automation_methods.h"
#include "desk/desk_format.h"
#include "journal/journal_format.h"
#include "journal/journal_recorder.h"

namespace ordrelay {

namespace {

// An argument with no value is left out of the detail entirely; a value that could not be
// converted shows only its type name, in angle brackets.
void describeValue(FieldText& out, const std::string& name, const AutomationValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return;  // left out
    if (const auto* b = std::get_if<bool>(&value)) out.flag(name, *b);
    else if (const auto* n = std::get_if<std::int64_t>(&value)) out.number(name, *n);
    else if (const auto* d = std::get_if<double>(&value)) out.raw(name, formatExact(*d));
    else if (const auto* s = std::get_if<std::string>(&value)) out.text(name, *s);
    else if (const auto* u = std::get_if<Unconvertible>(&value)) out.raw(name, "<" + u->typeName + ">");
}

std::string outcomeText(const CallOutcome& outcome) {
    switch (outcome.status) {
        case CallOutcome::Status::InvalidArgs: return "InvalidArgs: " + outcome.error;
        case CallOutcome::Status::UnknownMethod: return "UnknownMethod: " + outcome.error;
        case CallOutcome::Status::Busy: return "Busy: " + outcome.error;
        case CallOutcome::Status::Refused: return "Refused: " + outcome.error;
        case CallOutcome::Status::Halted: return outcome.error;  // the guard's text starts "Halted: "
        case CallOutcome::Status::Ok: break;
    }
    const AutomationResult& r = outcome.result;
    // Reached only for Ok: the result is rendered by its kind, so None gives an empty outcome, and
    // a Variant prints as a number only when it holds one, otherwise as quoted text.
    switch (r.kind) {
        case ResultKind::None: return {};
        case ResultKind::Text: return QuoteValue(r.text);
        case ResultKind::Bool: return r.flag ? "true" : "false";
        case ResultKind::Long: return std::to_string(r.number);
        case ResultKind::Variant: return r.variantIsNumber ? formatExact(r.real) : QuoteValue(r.text);
    }
    return {};
}

// An id as a script writes it: a number, or a text read leniently.
int idOf(const AutomationValue& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return *n > 0 && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
    if (const auto* s = std::get_if<std::string>(&value)) return readInt(*s);
    return 0;
}

bool handsOutAnId(const MethodSpec* spec) { return spec && spec->has(MethodFlag::HandsOutId); }

}  // namespace

void JournalCalls::callAnswered(const CallRecord& call) {
    JournalEntry e;
    e.timeUs = std::chrono::duration_cast<std::chrono::microseconds>(call.started.time_since_epoch()).count();
    // A start time at or before the epoch, such as an unset time point, is replaced by the time of
    // recording.
    if (e.timeUs <= 0) e.timeUs = JournalNowUs();
    // A read that failed is kept whole: its arguments say what went wrong.
    if (call.spec && call.spec->has(MethodFlag::ReadsOnly) && recorder_.CountsReads() && call.outcome &&
        call.outcome->ok()) {
        recorder_.CountRead(e.timeUs, call.spec->name, call.caller, call.pid);
        return;
    }
    e.kind = EntryKind::Call;
    e.name = call.spec ? call.spec->name : std::string(call.method);
    FieldText args;
    if (call.args) {
        for (std::size_t i = 0; i < call.args->size(); ++i) {
            // Arguments past the spec's parameters, or any argument of a call with no spec, are
            // named by 1-based position: the third becomes "arg3".
            const std::string name = call.spec && i < call.spec->params.size() ? call.spec->params[i].name
                                                                               : "arg" + std::to_string(i + 1);
            describeValue(args, name, (*call.args)[i]);
        }
    }
    e.detail = args.take();
    const bool ok = call.outcome && call.outcome->ok();
    if (call.outcome) e.outcome = outcomeText(*call.outcome);
    e.caller = std::string(call.caller);
    e.pid = call.pid;

    int orderId = 0;
    // A successful id-handing call takes its id from the result text; a failed one falls through
    // to the first-argument rule.
    if (ok && handsOutAnId(call.spec)) orderId = readInt(call.outcome->result.text);
    else if (call.spec && call.spec->has(MethodFlag::TakesOrderId) && call.args && !call.args->empty())
        orderId = idOf((*call.args)[0]);
    if (orderId > 0) e.orderId = orderId;
    recorder_.Record(std::move(e));
}

void JournalCalls::waitWritten(std::chrono::milliseconds atMost) { recorder_.WaitWritten(atMost); }

}  // namespace ordrelay
