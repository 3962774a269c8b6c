// Reading print jobs as they arrive: a back-end message as a PrintJob, a local program's body
// as a LocalPrintRequest. The texts of these failures are what the log and the local service's
// replies show.
#include "job/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovarek::job {
namespace {

// The outcome as one comparable line: the fields joined by '|', or the diagnostic.
std::string show(const Status& st, const PrintJob& j) {
  // On failure only the diagnostic is shown, so these tests say nothing about what a failed read
  // leaves in the record.
  if (!st) return "error: " + st.error();
  return std::string(j.PrinterIP.view()) + "|" + std::to_string(j.PrinterPort) + "|" +
         std::string(j.DataBase64.view());
}
// Overloaded on the record type, so that the two templates below serve both kinds of record.
std::string show(const Status& st, const LocalPrintRequest& r) {
  if (!st) return "error: " + st.error();
  return std::string(r.IP.view()) + "|" + std::to_string(r.Port) + "|" +
         std::string(r.DataB64.view());
}

// Takes the input by value because decoding writes into it and the record's texts may be views of
// it. The line is therefore built before returning, while the input is still alive.
template <class Record, std::size_t N>
std::string readDocument(std::string input, const json::Fields<Record, N>& table,
                         Record record = {}) {
  const Status st = json::decodeDocument(std::span<char>(input), record, table);
  return show(st, record);
}

// Like readDocument, but it reads one value and accepts whatever follows it, where readDocument
// reports an error for anything but white space.
template <class Record, std::size_t N>
std::string readFirst(std::string input, const json::Fields<Record, N>& table) {
  Record record;
  const Status st = json::decodeFirstValue(std::span<char>(input), record, table);
  return show(st, record);
}

struct Case {
  std::string input;
  std::string want;
};

// Many inputs use keys such as "a" that the table does not know. They fail all the same, which
// shows that skipped members are checked for syntax as strictly as the ones that are read.
TEST(JsonDocument, SyntaxErrorsNameTheCharacterAndWhatWasExpected) {
  // Some results need a second look. In 01 the number ends after the 0, so the 1 is reported as
  // following a finished pair. In {"a\":1} the escaped quote leaves the string open, so the input
  // ends inside it. A byte order mark and a form feed are not white space. The case with a NUL
  // gives its length, or the literal would end before that byte.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", R"(invalid character '\xef' looking for beginning of value)"},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
      {"/* note */ {}", "invalid character '/' looking for beginning of value"},
      {"{} // note", "invalid character '/' after top-level value"},
      {R"({"printer_ip":"a",})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"x":[1,2,]})", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {std::string("{}\0", 3), R"(invalid character '\x00' after top-level value)"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":{"b":1]})", "invalid character ']' after object key:value pair"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":[1}})", "invalid character '}' after array element"},
      {R"({"printer_port":01})", "invalid character '1' after object key:value pair"},
      {R"({"printer_port":-})", "invalid character '}' in numeric literal"},
      {R"({"printer_port":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":[1e]})", "invalid character ']' in exponent of numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"printer_port":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"a":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"a":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"printer_ip":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"fakse", "invalid character 'k' in literal false (expecting 'l')"},
      {R"({"a":True})", "invalid character 'T' looking for beginning of value"},
      {"{\"printer_ip\":\"x\ny\"}", R"(invalid character '\n' in string literal)"},
      {"{\"a\":\"\x01\"}", R"(invalid character '\x01' in string literal)"},
      {R"({"printer_ip":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"a":"\U0041"})", "invalid character 'U' in string escape code"},
      {R"({"a":"\u12G4"})", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {R"({"a":"\ud83d\u"})", R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"({"a\":1})", "unexpected end of JSON input"},
      {R"({"a":"abc)", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":[)", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      // A syntax error outranks a type mismatch that came before it.
      {R"({"printer_port":"x",})",
       "invalid character '}' looking for beginning of object key string"},
      {R"([1,2] x)", "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    // The table leaves out the prefix that show() puts before a diagnostic; the tables of the
    // later tests spell it out, because they mix successes with failures.
    EXPECT_EQ(readDocument(c.input, kPrintJobFields), "error: " + c.want) << c.input;
  }
}

TEST(JsonDocument, ReadsPrintJobs) {
  // Far more digits than int64 can hold; the diagnostic quotes only the leading ones followed by
  // "...", so a long number cannot swell the message.
  const std::string big(100, '9');
  const Case cases[] = {
      {R"({"printer_ip":"10.0.0.7","printer_port":9100,"data_base64":"QUJD"})",
       "10.0.0.7|9100|QUJD"},
      {" \r\n\t{}\n", "|0|"},
      {R"({"printer_ip":"a\/b","x":"\"","data_base64":"\u0051\u0051=="})", "a/b|0|QQ=="},
      {"null", "|0|"},
      {" null ", "|0|"},
      // Keys: case folded when no exact match, escapes decoded first, unknown members skipped.
      {R"({"PRINTER_IP":"a","Printer_Port":1,"DATA_base64":"b"})", "a|1|b"},
      {R"({"printer_\u0069p":"a","\u0050RINTER_PORT":2})", "a|2|"},
      {"{\"data_ba\xC5\xBF"
       "e64\":\"b\"}",
       "|0|b"},
      {R"({"DATA_BA\u017fE64":"b"})", "|0|b"},
      {R"({"printer_ip ":"a","printerip":"b","printer_i":"c","printer_ipp":"d"})", "|0|"},
      {R"({"printer_ip":"a","x":{"y":[1,{"z":null}],"w":"\u00e9"},"n":-1.5e+3,"t":true,)"
       R"("f":false,"u":null,"e":[],"o":{},"s":"\ud800"})",
       "a|0|"},
      {R"({"printer_port":"9100","x":1})",
       "error: cannot read string into field "
       "\"printer_port\" of type int64"},
      // The later of two values wins; null keeps what the field had.
      {R"({"printer_ip":"a","printer_ip":"b"})", "b|0|"},
      {R"({"printer_port":1,"PRINTER_PORT":2})", "|2|"},
      {R"({"printer_port":1,"printer_port":null,"printer_ip":null})", "|1|"},
      // Integers: integer form only, within int64.
      {R"({"printer_port":-0})", "|0|"},
      {R"({"printer_port":9223372036854775807})", "|9223372036854775807|"},
      {R"({"printer_port":-9223372036854775808})", "|-9223372036854775808|"},
      // Eighteen digits and fewer cannot overflow and are read without the check; nineteen are
      // checked.
      {R"({"printer_port":999999999999999999})", "|999999999999999999|"},
      {R"({"printer_port":-999999999999999999})", "|-999999999999999999|"},
      {R"({"printer_port":1000000000000000000})", "|1000000000000000000|"},
      {R"({"printer_port":-1000000000000000000})", "|-1000000000000000000|"},
      {R"({"printer_port":9223372036854775808})",
       "error: number 9223372036854775808 out of range for field \"printer_port\" of type "
       "int64"},
      {R"({"printer_port":-9223372036854775809})",
       "error: number -9223372036854775809 out of range for field \"printer_port\" of type "
       "int64"},
      {R"({"printer_port":)" + big + "}",
       "error: number 999999999999999999999999... out of range for field \"printer_port\" of "
       "type int64"},
      {R"({"printer_port":2.5})",
       "error: cannot read number 2.5 into field \"printer_port\" of type int64"},
      {R"({"printer_port":1e1})",
       "error: cannot read number 1e1 into field \"printer_port\" of type int64"},
      {R"({"printer_port":10.0})",
       "error: cannot read number 10.0 into field \"printer_port\" of type int64"},
      {R"({"printer_port":1E+2})",
       "error: cannot read number 1E+2 into field \"printer_port\" of type int64"},
      {R"({"printer_port":true})",
       "error: cannot read bool into field \"printer_port\" of type int64"},
      {R"({"printer_port":[9100]})",
       "error: cannot read array into field \"printer_port\" of type int64"},
      {R"({"printer_port":{}})",
       "error: cannot read object into field \"printer_port\" of type int64"},
      // Texts take strings only.
      {R"({"printer_ip":1})", "error: cannot read number into field \"printer_ip\" of type string"},
      {R"({"printer_ip":false})",
       "error: cannot read bool into field \"printer_ip\" of type string"},
      {R"({"data_base64":["QQ=="]})",
       "error: cannot read array into field \"data_base64\" of type string"},
      // A mismatch fails the whole value; the first one is reported.
      {R"({"printer_ip":"a","printer_port":"9100","data_base64":"b"})",
       "error: cannot read string into field \"printer_port\" of type int64"},
      {R"({"printer_ip":1,"printer_port":"x"})",
       "error: cannot read number into field \"printer_ip\" of type string"},
      // Only an object or null reads as a record.
      {"[]", "error: cannot read array into PrintJob"},
      {R"("job")", "error: cannot read string into PrintJob"},
      {"9100", "error: cannot read number into PrintJob"},
      {"-0.5e3", "error: cannot read number into PrintJob"},
      {"true", "error: cannot read bool into PrintJob"},
  };
  for (const Case& c : cases) EXPECT_EQ(readDocument(c.input, kPrintJobFields), c.want) << c.input;
}

// Checks both what a text decodes to and where the result lies: in the input buffer or in a block
// of its own.
TEST(JsonText, DecodesEscapesAndReplacesBadUtf8) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct TextCase {
    std::string content;  // between the quotes
    std::string want;
    bool owned;
  } cases[] = {
      {"abc", "abc", false},
      {"", "", false},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F", false},
      // Escapes decode where they lie, also those that encoders put into Base64.
      {R"(QU\/J\u002B+)", "QU/J++", false},
      {R"(caf\u00e9 \u20AC)", "caf\xC3\xA9 \xE2\x82\xAC", false},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t", false},
      {R"(\u0000)", std::string("\0", 1), false},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", false},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80", false},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF", false},
      // Lone surrogates; an unpaired high surrogate leaves the next escape to be read on its own.
      {R"(\ud83d)", fffd, false},
      {R"(\ude00)", fffd, false},
      {R"(\ud83dx)", fffd + "x", false},
      {R"(\ud83d\n)", fffd + "\n", false},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80", false},
      {R"(\ude00\ud83d)", fffd + fffd, false},
      {R"(\ud83d\ude00\ude00\ud83d\ude00)", "\xF0\x9F\x98\x80" + fffd + "\xF0\x9F\x98\x80", false},
      // Every byte that does not start a well-formed sequence becomes one U+FFFD.
      {"a\xFFz", "a" + fffd + "z", true},
      {"\x80", fffd, true},
      {"\xC3", fffd, true},
      {"\xC3z", fffd + "z", true},
      {"\xE2\x82", fffd + fffd, true},
      {"\xC0\x80", fffd + fffd, true},
      {"\xE0\x80\x80", fffd + fffd + fffd, true},
      {"\xED\xA0\x80", fffd + fffd + fffd, true},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, true},
      {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd, true},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + fffd + fffd, true},
      {"\\u00e9\xFF", "\xC3\xA9" + fffd, true},
      {"\\ud83d\\ude00\xFF\\ud83d", "\xF0\x9F\x98\x80" + fffd + fffd, true},
  };
  for (const auto& c : cases) {
    // Has to outlive the job declared below, whose text may point into it.
    std::string input = "{\"printer_ip\":\"" + c.content + "\"}";
    PrintJob job;
    ASSERT_TRUE(json::decodeDocument(std::span<char>(input), job, kPrintJobFields)) << c.content;
    EXPECT_EQ(job.PrinterIP.view(), c.want) << c.content;
    EXPECT_EQ(job.PrinterIP.owned(), c.owned) << c.content;
    // An empty text is left out, as it has no byte whose place could matter.
    if (!c.owned && !c.want.empty()) {
      // The text starts at offset 15: the brace, the twelve bytes of the quoted key, the colon and
      // the opening quote.
      EXPECT_EQ(job.PrinterIP.bytes().data(), input.data() + 15) << "a view into the input";
    }
  }
}

// One record holds both kinds of text: printer_ip stays a view, while the bad byte in data_base64
// forces an owned block. Moving, copying and assigning the record must keep both readable.
TEST(JsonText, BytesStayValidAcrossMovesAndCopiesOfTheRecord) {
  std::string input = "{\"printer_ip\":\"view\",\"data_base64\":\"Q\xFFJD\"}";
  PrintJob job;
  ASSERT_TRUE(json::decodeDocument(std::span<char>(input), job, kPrintJobFields));
  ASSERT_TRUE(job.DataBase64.owned());
  // The block's address is kept to tell a move, which hands the block over, from a copy, which
  // would make a new one.
  const char* const block = job.DataBase64.bytes().data();
  const std::string decoded = "Q\xEF\xBF\xBDJD";

  // The view is the input itself: writing through it writes the input.
  job.PrinterIP.bytes()[0] = 'V';
  // Offset 15 is where the value of printer_ip begins, so the V written through the record shows
  // up in the input.
  EXPECT_EQ(input.substr(15, 4), "View");

  std::vector<PrintJob> jobs;
  jobs.push_back(std::move(job));
  for (int i = 0; i < 20; ++i) jobs.emplace_back();  // reallocates, moving the first record
  // The address is the same after the vector has grown. A vector copies its elements when it grows
  // if their move could throw and they can be copied, so this also fails if the record's move
  // stops being noexcept.
  EXPECT_EQ(jobs[0].DataBase64.bytes().data(), block);
  EXPECT_EQ(jobs[0].DataBase64.view(), decoded);
  // The record moved from reads as empty and does not keep pointing at a block that now belongs to
  // another.
  EXPECT_TRUE(job.DataBase64.empty());

  // The copy is made before clear() destroys the original, so reading it afterwards shows that it
  // does not lean on the original's block.
  PrintJob copy = jobs[0];
  jobs.clear();
  EXPECT_EQ(copy.DataBase64.view(), decoded);
  copy.DataBase64.bytes()[0] = 'X';
  PrintJob second = copy;
  // Two owned copies have two blocks. The X was written before the second copy was made, so both
  // hold it, but later writes to one would not reach the other.
  EXPECT_NE(second.DataBase64.bytes().data(), copy.DataBase64.bytes().data());
  EXPECT_EQ(second.DataBase64.view(), "X\xEF\xBF\xBDJD");
  const PrintJob& same = second;
  // An assignment that freed its old block before copying from the source would read freed memory
  // here, since both are the same object.
  second = same;  // self-assignment keeps the bytes
  EXPECT_EQ(second.DataBase64.view(), "X\xEF\xBF\xBDJD");
  // Still carries the capital V written through the first record, after the moves and the copy.
  EXPECT_EQ(copy.PrinterIP.view(), "View");
}

// Wraps the number 1 in the given number of arrays or objects: two levels give [[1]] or
// {"k":{"k":1}}.
std::string nested(std::size_t levels, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += objects ? R"({"k":)" : "[";
  s += "1";
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// The record itself is the first level.
TEST(JsonDocument, NestingIsLimitedTo10000Levels) {
  const std::string tooDeep = "error: nesting deeper than 10000 levels";
  // Arrays and objects count alike towards the limit, so each bound is tried with both.
  for (const bool objects : {false, true}) {
    // The record is one level and the skipped value 9999, which makes exactly 10000; the next line
    // adds one more and is refused.
    EXPECT_EQ(readDocument(R"({"skip":)" + nested(9999, objects) + "}", kPrintJobFields), "|0|");
    EXPECT_EQ(readDocument(R"({"skip":)" + nested(10000, objects) + "}", kPrintJobFields), tooDeep);
    // The field takes only a string, so this value is also of the wrong type, yet the depth is
    // what gets reported.
    EXPECT_EQ(readDocument(R"({"printer_ip":)" + nested(10000, objects) + "}", kPrintJobFields),
              tooDeep);
    // Here the nested value is the whole document, with no record around it, so 10000 levels still
    // pass. The objects read as a record whose key "k" is unknown and skipped; the arrays are
    // within the limit and fail only for not being an object.
    EXPECT_EQ(readDocument(nested(10000, objects), kPrintJobFields),
              objects ? "|0|" : "error: cannot read array into PrintJob");
    EXPECT_EQ(readDocument(nested(10001, objects), kPrintJobFields), tooDeep);
    // Reading just the first value keeps to the same limit, with the same text for the failure.
    EXPECT_EQ(readFirst(R"({"skip":)" + nested(9999, objects) + "}", kPrintJobFields), "|0|");
    EXPECT_EQ(readFirst(R"({"skip":)" + nested(10000, objects) + "}", kPrintJobFields), tooDeep);
  }
  // Far deeper input is refused as soon as the limit is passed, without exhausting the stack.
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(readDocument(deep, kPrintJobFields), tooDeep);
  EXPECT_EQ(readFirst(deep, kPrintJobFields), tooDeep);
}

// What follows the first value is not looked at, so a second object, even a broken one, does no
// harm. Input with no value gives "EOF" and a value that is cut off gives "unexpected EOF", where
// reading a whole document says "unexpected end of JSON input" for both.
TEST(JsonFirstValue, ReadsLocalPrintRequests) {
  // In 12x the number ends before the x, so the complaint is about its type and not about a stray
  // character. An x inside an object that is still open is a syntax error as before, because the
  // value has not ended.
  const Case cases[] = {
      {R"({"ip":"10.0.0.7","port":9100,"data_b64":"QQ=="})", "10.0.0.7|9100|QQ=="},
      {R"({"IP":"a","PORT":1,"Data_B64":"b","other":[1]} and then some)", "a|1|b"},
      {R"({"ip":"a"}{"ip":"b"})", "a|0|"},
      {R"({"ip":"a"} {"ip":)", "a|0|"},
      {"null", "|0|"},
      {"null {", "|0|"},
      {"", "error: EOF"},
      {"  \n", "error: EOF"},
      {R"({"ip":"a","port":)", "error: unexpected EOF"},
      {R"({"port":"9100"})", "error: cannot read string into field \"port\" of type int64"},
      {R"({"port":91.5})", "error: cannot read number 91.5 into field \"port\" of type int64"},
      {R"({"port":9e3})", "error: cannot read number 9e3 into field \"port\" of type int64"},
      {"[1] x", "error: cannot read array into LocalPrintRequest"},
      {"12x", "error: cannot read number into LocalPrintRequest"},
      {"{\"ip\":1}x", "error: cannot read number into field \"ip\" of type string"},
      {"{\"ip\":\"a\" x", "error: invalid character 'x' after object key:value pair"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readFirst(c.input, kLocalPrintRequestFields), c.want) << c.input;
}

// As the HTTP service uses it: the body arrives in pieces, the scanner sees each piece once, and
// the record is decoded from the bytes up to the value's end.
TEST(JsonFirstValue, DecodesFromABufferFilledInPieces) {
  // The first break falls inside the key data_b64 and the second between two members, so the
  // scanner must carry its state from one piece to the next. The last piece also holds the start
  // of a second value.
  const std::string pieces[] = {R"(  {"ip":"printer.lan","da)", R"(ta_b64":"QUJD\u0045",)",
                                R"("port":9100}  {"ip":"ignored"})"};
  std::string body;
  json::FirstValueScanner scanner;
  for (const std::string& piece : pieces) {
    // Appended before the scanner's answer is looked at: the piece that completes the value ends
    // the loop, and its bytes must already be in the body.
    body += piece;
    // Leaves the loop on a finished value as well as on an error; the assertion below tells the
    // two apart.
    if (scanner.feed(piece) != json::FirstValueScanner::Step::NeedMore) break;
  }
  ASSERT_EQ(scanner.step(), json::FirstValueScanner::Step::Done);
  LocalPrintRequest req;
  // The cut at valueEnd() is needed because decodeDocument refuses a second value after the first.
  // The body must not grow once this has run, as the texts of the request may be views into it and
  // a reallocation would leave them dangling.
  ASSERT_TRUE(json::decodeDocument(std::span<char>(body).first(scanner.valueEnd()), req,
                                   kLocalPrintRequestFields));
  EXPECT_EQ(show(Status{Done{}}, req), "printer.lan|9100|QUJDE");
}

}  // namespace
}  // namespace tovarek::job
