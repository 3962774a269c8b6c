/*
 * Turns the words of the command line into a Flags value, or into a text and an exit status when
 * help is asked for or a word is wrong. parseFlags walks the words from left to right and returns
 * at the first fault, with the usage text behind the fault line. The port's text goes through
 * parseFlagInt, whose error becomes part of that line. Only parseFlagsOrExit writes output or ends
 * the process; the other functions just return values.
 */
#include "core/flags.hpp"

#include <cstdlib>
#include <limits>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "platform/service.hpp"

namespace tovarek::core {
namespace {

// Underscores may only separate digits, or the base prefix from the first digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes, while "_1" fails because saw is still '^'.
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

Result<std::int64_t> parseFlagInt(std::string_view text) {
  const Failure syntax{"parse error"}, range{"value out of range"};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  // Kept with its base prefix, which underscoresOK needs to see; s loses it below.
  const std::string_view unsignedPart = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a character after it: "0x" is read as octal instead, and its 'x' then fails
    // as a digit.
    const char prefix = s.size() >= 3 ? asciiLower(s[1]) : '\0';
    // For a plain "0" this leaves s empty, the loop does not run and the result is 0; "010" gives
    // 8.
    base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  // Digits are taken left to right: an overflow is reported even when a bad digit follows it.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits: for base 10 it is 1844674407370955162,
  // and ten times that exceeds kMax.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char ch : s) {
    const char c = asciiLower(ch);
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = unsigned(c - 'a') + 10;
    } else {
      return syntax;
    }
    if (d >= base) return syntax;
    if (n >= cutoff) return range;
    n *= base;
    // The product fits but the sum may still wrap: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (n + d < n) return range;
    n += d;
  }
  if (underscores && !underscoresOK(unsignedPart)) return syntax;
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are out of range.
  if (negative ? n > kLimit : n >= kLimit) return range;
  // Negated while unsigned, since a magnitude of 2^63 has no positive int64 to negate.
  return negative ? std::int64_t(0 - n) : std::int64_t(n);
}

std::string usageText(std::string_view program) {
  const Flags defaults;
  std::string s = "Usage of ";
  s += program;
  s += ":\n";
  s += "  -config string\n    \t配置文件路径 (default " + quote(defaults.config) + ")\n";
  s += "  -http int\n    \t本地 HTTP 服务端口（0=禁用） (default " + std::to_string(defaults.http) +
       ")\n";
  return s;
}

std::variant<Flags, FlagsExit> parseFlags(std::string_view program,
                                          std::span<const std::string> args) {
  Flags flags;
  const auto fault = [&](std::string_view line) {
    std::string text(line);
    text += '\n';
    text += usageText(program);
    return FlagsExit{std::move(text), 2};
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // The first word that is no flag, a lone "-" included, ends the parsing without a fault, and
    // the words after it are not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;  // the end of the flags; it and all that follows are not ours
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fault("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Split at the first '=' only, so "-config=a=b" gives the path "a=b". An empty value after '='
    // still counts as given.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    if (name != "config" && name != "http") {
      if (name == "h" || name == "help") return FlagsExit{usageText(program), 0};
      return fault("flag provided but not defined: -" + std::string(name));
    }
    // The next word is taken whatever it looks like: "-config -http" makes "-http" the path.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fault("flag needs an argument: -" + std::string(name));
    if (name == "config") {
      flags.config = value;
    } else {
      auto port = parseFlagInt(value);
      if (!port) {
        return fault("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                     port.error());
      }
      flags.http = port.value();
    }
  }
  return flags;
}

Flags parseFlagsOrExit(std::span<const std::string> commandLine) {
  const std::string_view program = commandLine.empty() ? std::string_view{} : commandLine[0];
  // subspan(1) on an empty span is undefined, so an empty command line is passed on as it is.
  auto parsed = parseFlags(program, commandLine.empty() ? commandLine : commandLine.subspan(1));
  if (auto* flags = std::get_if<Flags>(&parsed)) return std::move(*flags);
  const auto& exit = std::get<FlagsExit>(parsed);
  writePlain(exit.text);
  platform::endProcess(exit.status);
}

}  // namespace tovarek::core
