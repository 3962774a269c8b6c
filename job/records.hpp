#pragma once
// The two shapes a print job arrives in: from the back-end as a WebSocket message, and from a
// local program as the body of POST /print. Each record's field table names its JSON keys.

#include <cstddef>
#include <cstdint>

#include "base/json.hpp"

namespace tovarek::job {

// A print job as the back-end sends it. A back-end that wants to hear what became of a job
// names it with JobID; an empty one is the same as none.
struct PrintJob {
  json::Text PrinterIP;
  std::int64_t PrinterPort = 0;
  json::Text DataBase64;
  // A system print queue by its name, in place of an address and port (job/target.hpp).
  json::Text PrinterName;
  bool HasPrinterName = false;
  json::Text JobID;
};

inline constexpr auto kPrintJobFields =
    json::record("PrintJob", json::field("printer_ip", &PrintJob::PrinterIP),
                 json::field("printer_port", &PrintJob::PrinterPort),
                 json::field("data_base64", &PrintJob::DataBase64),
                 json::field("printer_name", &PrintJob::PrinterName, &PrintJob::HasPrinterName),
                 json::field("job_id", &PrintJob::JobID));

// The longest job_id, in bytes as decoded: the agent keeps thousands of them in memory.
inline constexpr std::size_t kJobIdLimit = 256;

// A print job as a local program posts it.
struct LocalPrintRequest {
  json::Text IP;
  std::int64_t Port = 0;
  json::Text DataB64;
  // A system print queue by its name, in place of ip and port.
  json::Text Printer;
  bool HasPrinter = false;
};

inline constexpr auto kLocalPrintRequestFields = json::record(
    "LocalPrintRequest", json::field("ip", &LocalPrintRequest::IP),
    json::field("port", &LocalPrintRequest::Port),
    json::field("data_b64", &LocalPrintRequest::DataB64),
    json::field("printer", &LocalPrintRequest::Printer, &LocalPrintRequest::HasPrinter));

}  // namespace tovarek::job
