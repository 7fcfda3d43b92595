// The box report read from an Asio coroutine (sdk/asio.h): needs Asio, and
// CMake's VelkoraBoxClient::asio.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "box_report.h"

// ReadBoxReport's report, with the info call and the message stream running at
// once on the coroutine's executor, each call taking at most 5 s.
asio::awaitable<BoxReport> ReadBoxReportAsio(const velkora::sdk::APIGateway& gateway,
                                             std::size_t max_messages);
