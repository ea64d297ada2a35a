// Command lines from fuzz bytes: UTF-16 arguments, most of them drawn from the words the
// parsers know so the fuzzer reaches past the first refusal, any code unit otherwise
// (unpaired surrogates included).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

inline std::u16string Widen(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::u16string> FuzzArguments(FuzzedDataProvider& input,
                                                 std::initializer_list<std::string_view> words) {
  std::vector<std::u16string> args{u"program"};
  const std::vector<std::string_view> known(words);
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    if (input.ConsumeBool()) {
      args.push_back(Widen(known[input.ConsumeIntegralInRange<size_t>(0, known.size() - 1)]));
      continue;
    }
    std::u16string arg;
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, 24);
    for (size_t k = 0; k < length; ++k)
      arg += static_cast<char16_t>(input.ConsumeIntegral<uint16_t>());
    args.push_back(arg);
  }
  return args;
}
