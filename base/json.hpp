#pragma once
// Reads one JSON object (RFC 8259) into a record by a table of its fields.
//
//   struct PrintJob {
//     json::Text PrinterIP;
//     std::int64_t PrinterPort = 0;
//     json::Text DataBase64;
//   };
//   inline constexpr auto kPrintJobFields = json::record("PrintJob",
//       json::field("printer_ip", &PrintJob::PrinterIP),
//       json::field("printer_port", &PrintJob::PrinterPort),
//       json::field("data_base64", &PrintJob::DataBase64));
//
//   PrintJob job;
//   Status st = json::decodeDocument(message, job, kPrintJobFields);
//
// Keys select fields by exact match first, else under simple case folding; unknown members are
// skipped (but checked); of a repeated key the last value wins; null leaves a field as it was, and
// a top-level null leaves the whole record as it was. Text fields take only strings, integer
// fields only numbers in integer form within int64. Any failure leaves the record untouched.
//
// json::Text fields are views into the input, which must outlive the record. A string with escapes
// is decoded where it lies (escapes never decode longer than they are written), so the input's
// bytes change; only a string with bytes that are not UTF-8, each of which becomes the three bytes
// of U+FFFD, is decoded into a block of its own. std::string fields get copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_stream.hpp"
#include "base/result.hpp"

namespace tovarek::json {

// A decoded JSON string. Its bytes are mutable in place (Base64 is decoded where it lies). They
// are either the input's own bytes or a heap block of the Text's own, which never moves: the span
// stays valid when the Text or its record is moved. A copy gets its own block when the original
// had one, and views the same input bytes otherwise.
class Text {
 public:
  Text() = default;
  Text(const Text& other);
  Text& operator=(const Text& other);
  Text(Text&& other) noexcept;
  Text& operator=(Text&& other) noexcept;
  ~Text() = default;

  std::span<char> bytes() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the bytes are a block of this Text's own rather than the input's.
  bool owned() const { return owned_ != nullptr; }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

  static Text viewOf(char* data, std::size_t size);
  static Text adopt(std::unique_ptr<char[]> block, std::size_t size);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<char[]> owned_;
};

namespace detail {

enum class Kind : std::uint8_t { Text, String, Int64 };

struct FieldInfo {
  std::string_view key;
  Kind kind;
};

// What the document said for one field; applied to the record only when the whole value read.
struct Slot {
  bool set = false;
  Text text;
  std::int64_t number = 0;
};

Status decodeSlots(std::span<char> input, std::string_view recordName,
                   std::span<const FieldInfo> fields, std::span<Slot> slots);

}  // namespace detail

// One member of a record: its JSON key (ASCII) and where its value goes.
template <class Record>
struct Field {
  constexpr Field(std::string_view key, Text Record::*m) : info{key, detail::Kind::Text}, text(m) {}
  constexpr Field(std::string_view key, std::string Record::*m)
      : info{key, detail::Kind::String}, string(m) {}
  constexpr Field(std::string_view key, std::int64_t Record::*m)
      : info{key, detail::Kind::Int64}, number(m) {}
  // A text whose presence matters: `given` is set when the document gives the member a string,
  // an empty one included.
  constexpr Field(std::string_view key, Text Record::*m, bool Record::*given)
      : info{key, detail::Kind::Text}, text(m), given(given) {}

  void apply(Record& r, detail::Slot& s) const {
    switch (info.kind) {
      case detail::Kind::Text:
        r.*text = std::move(s.text);
        break;
      case detail::Kind::String:
        (r.*string).assign(s.text.view());
        break;
      case detail::Kind::Int64:
        r.*number = s.number;
        break;
    }
    if (given) r.*given = true;
  }

  detail::FieldInfo info;
  Text Record::*text = nullptr;
  std::string Record::*string = nullptr;
  std::int64_t Record::*number = nullptr;
  bool Record::*given = nullptr;
};

template <class Record, std::size_t N>
struct Fields {
  std::string_view name;  // the record's name in diagnostics
  std::array<Field<Record>, N> fields;
  std::array<detail::FieldInfo, N> infos;
};

template <class Record, class Member>
constexpr Field<Record> field(std::string_view key, Member Record::*m) {
  return Field<Record>(key, m);
}

template <class Record>
constexpr Field<Record> field(std::string_view key, Text Record::*m, bool Record::*given) {
  return Field<Record>(key, m, given);
}

template <class Record, class... More>
constexpr Fields<Record, 1 + sizeof...(More)> record(std::string_view name, Field<Record> first,
                                                     More... more) {
  return {name, {first, more...}, {first.info, more.info...}};
}

// The input must be exactly one JSON value with nothing but blanks, tabs, CR and LF around it.
template <class Record, std::size_t N>
Status decodeDocument(std::span<char> input, Record& record, const Fields<Record, N>& table) {
  std::array<detail::Slot, N> slots;
  Status status = detail::decodeSlots(input, table.name, table.infos, slots);
  if (!status) return status;
  for (std::size_t i = 0; i < N; ++i) {
    if (slots[i].set) table.fields[i].apply(record, slots[i]);
  }
  return status;
}

// Where the first value of a complete input ends, or the scanner's diagnostic ("EOF",
// "unexpected EOF", a syntax error).
Result<std::size_t> firstValueEnd(std::string_view input);

// Reads the first value of `input` into the record; whatever follows it is never examined. For
// input that arrives in pieces, feed a FirstValueScanner and call decodeDocument on the bytes up
// to its valueEnd().
template <class Record, std::size_t N>
Status decodeFirstValue(std::span<char> input, Record& record, const Fields<Record, N>& table) {
  Result<std::size_t> end = firstValueEnd({input.data(), input.size()});
  if (!end) return end.failure();
  return decodeDocument(input.first(*end), record, table);
}

}  // namespace tovarek::json
