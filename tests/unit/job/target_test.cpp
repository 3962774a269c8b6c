// Which printer a job names: an address and port as before, or a system queue by name, and the
// names no queue can have. The failure texts are what the log and the local service's replies
// show.
#include "job/target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarek::job {
namespace {

std::string show(const Result<PrintTarget>& t) {
  if (!t) return "error: " + t.error();
  if (t.value().queue) return "queue " + std::string(t.value().name);
  return "address " + std::string(t.value().address) + " " + std::to_string(t.value().port);
}

template <class Record, std::size_t N>
std::string targetFor(std::string input, const json::Fields<Record, N>& table) {
  Record record;
  const Status read = json::decodeDocument(std::span<char>(input), record, table);
  if (!read) return "unread: " + read.error();
  return show(targetOf(record));
}

struct Case {
  std::string input;
  std::string want;
};

TEST(PrintTarget, BackEndJobNamesAnAddressOrAQueueNeverBoth) {
  const std::string both =
      "error: printer_name and printer_ip/printer_port both given: a job names a queue or an "
      "address, not both";
  const Case cases[] = {
      // Without a name, as always: whatever the address and port are.
      {R"({"printer_ip":"10.0.0.7","printer_port":9100})", "address 10.0.0.7 9100"},
      {R"({})", "address  0"},
      {R"({"printer_name":null,"printer_ip":"h","printer_port":1})", "address h 1"},
      // A name alone; an empty address and port 0 are no address.
      {R"({"printer_name":"Receipt"})", "queue Receipt"},
      {R"({"printer_name":"Receipt","printer_ip":"","printer_port":0})", "queue Receipt"},
      {R"({"Printer_Name":"Receipt"})", "queue Receipt"},
      {R"({"printer_name":"\\\\server\\Labels 2"})", R"(queue \\server\Labels 2)"},
      {R"({"printer_name":"收银台"})", "queue 收银台"},
      {R"({"printer_name":"Receipt","printer_ip":"10.0.0.7"})", both},
      {R"({"printer_name":"Receipt","printer_port":9100})", both},
      {R"({"printer_name":"","printer_port":-1})", both},
      {R"({"printer_name":""})", "error: printer_name is empty"},
      // Anything that a log line would have to escape.
      {R"({"printer_name":"Rec\u001beipt"})", "error: printer_name holds a control character"},
      {R"({"printer_name":"Receipt\n"})", "error: printer_name holds a control character"},
      {R"({"printer_name":"Receipt\u007f"})", "error: printer_name holds a control character"},
      {R"({"printer_name":"Rec\u009beipt"})", "error: printer_name holds a control character"},
      {R"({"printer_name":"Rec\u202eeipt"})", "error: printer_name holds a control character"},
      {R"({"printer_name":7})",
       "unread: cannot read number into field \"printer_name\" of type string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetFor(c.input, kPrintJobFields), c.want) << c.input;
  }
}

TEST(PrintTarget, LocalRequestUsesItsOwnKeys) {
  const Case cases[] = {
      {R"({"ip":"10.0.0.7","port":9100})", "address 10.0.0.7 9100"},
      {R"({"printer":"Receipt"})", "queue Receipt"},
      {R"({"PRINTER":"Receipt"})", "queue Receipt"},
      {R"({"printer":"Receipt","ip":"10.0.0.7","port":9100})",
       "error: printer and ip/port both given: a job names a queue or an address, not both"},
      {R"({"printer":""})", "error: printer is empty"},
      {R"({"printer":"\u0000"})", "error: printer holds a control character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetFor(c.input, kLocalPrintRequestFields), c.want) << c.input;
  }
}

}  // namespace
}  // namespace tovarek::job
