#include "job/target.hpp"

#include <string>

#include "base/control_escape.hpp"

namespace tovarek::job {
namespace {

Result<PrintTarget> target(std::string_view nameKey, std::string_view addressKeys, bool named,
                           std::string_view name, std::string_view address, std::int64_t port) {
  const bool addressed = !address.empty() || port != 0;
  if (!named) return PrintTarget{false, {}, address, port};
  if (addressed) {
    return Failure{std::string(nameKey) + " and " + std::string(addressKeys) +
                   " both given: a job names a queue or an address, not both"};
  }
  if (name.empty()) return Failure{std::string(nameKey) + " is empty"};
  // A name goes to the system's calls and into log lines as it is: one that would need an
  // escape to be shown is no queue's.
  if (escapeControlBytes(name) != name) {
    return Failure{std::string(nameKey) + " holds a control character"};
  }
  return PrintTarget{true, name, {}, 0};
}

}  // namespace

Result<PrintTarget> targetOf(const PrintJob& job) {
  return target("printer_name", "printer_ip/printer_port", job.HasPrinterName,
                job.PrinterName.view(), job.PrinterIP.view(), job.PrinterPort);
}

Result<PrintTarget> targetOf(const LocalPrintRequest& request) {
  return target("printer", "ip/port", request.HasPrinter, request.Printer.view(), request.IP.view(),
                request.Port);
}

std::string_view documentName(const PrintJob& job) {
  return job.JobID.empty() ? kUnnamedDocument : job.JobID.view();
}

}  // namespace tovarek::job
