// One call's observation: its counts in the method's slot, and its rpc,
// rpc.message and rpc.payload records.
#include "sdk/observe/call_observation.h"

#include <algorithm>

#include <google/protobuf/message.h>

#include "sdk/json.h"
#include "sdk/observe/observer.h"
#include "sdk/observe/sink.h"
#include "sdk/observe/statistics.h"

namespace velkora::sdk::internal {
namespace {

// A value outside the four enumerators falls through the switch and is written as "unknown".
std::string_view KindName(CallKind kind) {
  switch (kind) {
    case CallKind::kUnary: return "unary";
    case CallKind::kServerStream: return "server_stream";
    case CallKind::kClientStream: return "client_stream";
    case CallKind::kBidiStream: return "bidi_stream";
  }
  return "unknown";
}

}  // namespace

// An early return leaves observer_ null, and that alone makes active() false and turns Sent,
// Received and Finish into no-ops. It happens without an observer, with an empty method, or when
// there is neither a slot nor anything enabled in the config. So observer_ is set only after these
// tests.
CallObservation::CallObservation(Observer* observer, const CallInfo& info) {
  if (observer == nullptr || info.method.empty()) return;
  slot_ = observer->Slot(info.method);
  if (slot_ == nullptr && !observer->config().any()) return;
  observer_ = observer;
  if (observer->config().any()) method_ = info.method;
  kind_ = info.kind;
  async_ = info.async;
  start_ = std::chrono::steady_clock::now();
  if (observer->config().any()) call_id_ = observer->NextCallId();
  if (slot_ != nullptr) {
    slot_->started.fetch_add(1, std::memory_order_relaxed);
    // Finish takes this one off again, so a stream counted here has to reach Finish or it stays
    // counted as open.
    if (kind_ != CallKind::kUnary) slot_->streams_open.fetch_add(1, std::memory_order_relaxed);
  }
}

void CallObservation::Sent(const google::protobuf::Message* message, std::size_t bytes) {
  if (observer_ == nullptr) return;
  sent_ += bytes;
  if (slot_ != nullptr) slot_->bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  if (message != nullptr && observer_->config().payload) Payload("sent", *message);
}

// The message count goes up before any record is written, so the first message has seq 1. A null
// message still adds its bytes and only goes without a payload record.
void CallObservation::Received(const google::protobuf::Message* message, std::size_t bytes) {
  if (observer_ == nullptr) return;
  received_ += bytes;
  ++messages_;
  if (slot_ != nullptr) {
    slot_->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
    slot_->messages_received.fetch_add(1, std::memory_order_relaxed);
  }
  const TraceConfig& config = observer_->config();
  // Unary calls get no record per message. For streams, at_ms is the time since the observation
  // began, not since the previous message.
  if (config.streams && kind_ != CallKind::kUnary) {
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    Emit(LogRecord{LogLevel::kDebug,
                   "rpc.message",
                   {{"call", std::to_string(call_id_)},
                    {"method", std::string(method_)},
                    {"seq", std::to_string(messages_)},
                    {"size", std::to_string(bytes)},
                    {"at_ms", Micros(at)}}});
  }
  if (message != nullptr && config.payload) Payload("received", *message);
}

// The limit applies to text that ToJson has already redacted. Cut text is usually no longer
// complete JSON, which the truncated field tells the reader.
void CallObservation::Payload(const char* direction, const google::protobuf::Message& message) {
  JsonFormat format;
  format.compact = true;
  format.redact_secrets = true;
  std::string json = ToJson(message, format);
  const std::size_t limit = observer_->config().payload_limit;
  const bool cut = json.size() > limit;
  if (cut) {
    json.resize(limit);
    // Never end inside a UTF-8 sequence.
    while (!json.empty() && (static_cast<unsigned char>(json.back()) & 0xC0) == 0x80) json.pop_back();
    // For {"a":"é"} and a limit of 7 or 8, the loop removes the second byte of é if it is there
    // and this line the first, so 6 bytes remain.
    if (!json.empty() && static_cast<unsigned char>(json.back()) >= 0xC0) json.pop_back();
  }
  Emit(LogRecord{LogLevel::kDebug,
                 "rpc.payload",
                 {{"call", std::to_string(call_id_)},
                  {"method", std::string(method_)},
                  {"direction", direction},
                  {"type", message.GetTypeName()},
                  {"json", std::move(json)},
                  {"truncated", cut ? "true" : "false"}}});
}

// finished_ makes a second call return before it could lower streams_open twice or write another
// rpc record.
void CallObservation::Finish(const Status& status) {
  if (observer_ == nullptr || finished_) return;
  finished_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  // The clamp comes before the cast, as a negative count would wrap to a huge unsigned number in
  // the sum.
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (slot_ != nullptr) {
    constexpr auto r = std::memory_order_relaxed;
    const auto code = static_cast<std::size_t>(status.code());
    // Readers of outcomes go through indices 0 to 16, so a code beyond them is counted at index 2.
    slot_->outcomes[code < 17 ? code : 2].fetch_add(1, r);
    slot_->latency[LatencyBucket(micros)].fetch_add(1, r);
    slot_->latency_sum_us.fetch_add(micros, r);
    if (kind_ != CallKind::kUnary) slot_->streams_open.fetch_sub(1, r);
    slot_->finished.fetch_add(1, r);
  }
  // The statistics are complete by now; the rest serves only the rpc trace.
  if (!observer_->config().rpc) return;
  LogRecord record{status.ok() ? LogLevel::kInfo : LogLevel::kWarning,
                   "rpc",
                   {{"call", std::to_string(call_id_)},
                    {"method", std::string(method_)},
                    {"kind", std::string(KindName(kind_))},
                    {"async", async_ ? "true" : "false"},
                    {"code", std::string(StatusCodeName(status.code()))},
                    {"message", status.message()},
                    {"duration_ms", Micros(elapsed)},
                    {"sent_bytes", std::to_string(sent_)},
                    {"received_bytes", std::to_string(received_)},
                    {"attempts", std::to_string(attempts_)}}};
  if (kind_ != CallKind::kUnary) record.fields.push_back({"messages", std::to_string(messages_)});
  Emit(std::move(record));
}

}  // namespace velkora::sdk::internal
