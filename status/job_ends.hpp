#pragma once
// Each job's end told to a listener, by wrapping the function that delivers it: the outcome
// with the printer as logged, the decoded length, and how long the delivery took.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "job/hand_off.hpp"
#include "job/job_end.hpp"

namespace tovarek::status {

// job::deliver, or what a test puts in its place.
using PrintFunction = std::function<boost::asio::awaitable<job::PrintOutcome>(
    std::string_view address, std::int64_t port, std::span<char> data)>;

// `print`, telling `listener` of each job's end once its delivery is over.
PrintFunction tellingJobEnds(PrintFunction print, job::JobEnd::Source source,
                             job::JobEndListener listener);

// The length of the bytes that Base64 `text` decodes to, its line breaks skipped, as the start
// line's len= shows it; meaningful only for text that decodes. Read before the delivery, since
// the text is decoded in place.
std::size_t decodedLength(std::span<const char> text);

}  // namespace tovarek::status
