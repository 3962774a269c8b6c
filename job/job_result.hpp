#pragma once
// The message that tells the back-end what became of a job it named with a job_id:
//
//   {"type":"job_result","job_id":"a1","ok":true,"error":"","printer":"10.0.0.5:9100","bytes":1234}
//
// with "duplicate":true behind it for a job that was not delivered because its id had printed
// lately or was under way. A job without a job_id gets no message at all.

#include <string>
#include <string_view>

#include "job/job_end.hpp"

namespace tovarek::job {

// Whether the back-end is told of this job's end.
bool wantsResult(const JobEnd& end);

// One JSON object on one line: valid JSON whatever bytes the texts hold (a byte that is not part
// of valid UTF-8 goes out as U+FFFD).
std::string jobResultMessage(const JobEnd& end);

// `text` as the contents of a JSON string, without the quotes.
void appendJsonString(std::string& out, std::string_view text);

// The log line for a result that could not wait for a connection any longer.
void logDroppedResult(std::string_view jobId);

}  // namespace tovarek::job
