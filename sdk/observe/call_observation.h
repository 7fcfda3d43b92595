// The observation of one call, for the trace and the statistics: what a call
// tells its guard about itself, and what the guard records as it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/status.h"

namespace google::protobuf {
class Message;
}

namespace velkora::sdk::internal {

class Observer;
struct MethodSlot;

enum class CallKind { kUnary, kServerStream, kClientStream, kBidiStream };

// What a call tells its guard about itself, for the trace and statistics.
struct CallInfo {
  std::string_view method;  // empty: not observed
  CallKind kind = CallKind::kUnary;
  bool async = false;
};

// The observation of one call, owned by its CallGuard.
class CallObservation {
 public:
  CallObservation(Observer* observer, const CallInfo& info);
  bool active() const { return observer_ != nullptr; }
  void Sent(const google::protobuf::Message* message, std::size_t bytes);
  void Received(const google::protobuf::Message* message, std::size_t bytes);
  void SetAttempts(int attempts) { attempts_ = attempts; }
  // Once: counts the outcome and writes the rpc record.
  void Finish(const Status& status);

 private:
  void Payload(const char* direction, const google::protobuf::Message& message);

  Observer* observer_ = nullptr;
  MethodSlot* slot_ = nullptr;
  // A copy, made only while tracing: the caller's path may go before the
  // observation ends (a reader's path is destroyed before its stream).
  std::string method_;
  CallKind kind_ = CallKind::kUnary;
  bool async_ = false;
  bool finished_ = false;
  int attempts_ = 1;
  std::uint64_t call_id_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t sent_ = 0, received_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velkora::sdk::internal
