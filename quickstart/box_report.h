// The quickstart's application logic: what it shows of a box, read through
// a gateway record. Kept apart from main so that a unit test can run it
// against mocks (box_report_test.cc).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "sdk/callback.h"
#include "sdk/gateway.h"

struct BoxReport {
  std::optional<velkora::apis::common::BoxInfo> info;  // empty when QueryInfo failed
  velkora::sdk::Status info_error;
  std::vector<velkora::apis::common::Msg> messages;  // as they came, at most the number asked
  velkora::sdk::Status messages_error;               // why the message stream failed, if it did

  bool ok() const { return info_error.ok() && messages_error.ok(); }

  // What the report keeps of QueryInfo's answer: the info, or why it is missing.
  void TakeInfo(velkora::sdk::StatusOr<velkora::apis::common::BoxInfo> answer);
  // What it keeps of one Recv of the message stream: a message, or why the
  // stream failed. False once the stream has ended, with OK or an error.
  bool TakeMessage(velkora::sdk::StatusOr<std::optional<velkora::apis::common::Msg>> got);
};

// Asks the box for its info, then reads up to max_messages of the latest
// messages; each call may take at most 5 s.
BoxReport ReadBoxReport(const velkora::sdk::APIGateway& gateway, std::size_t max_messages);

// The same report read with co_await (sdk/task.h), the info call and the
// message stream running at once, each in a coroutine of its own. done gets
// the report on a thread of the library once both have ended; the record must
// stay open until then.
void ReadBoxReportConcurrently(const velkora::sdk::APIGateway& gateway, std::size_t max_messages,
                               velkora::sdk::Callback<void(BoxReport)> done);
