#include "MacAmbervaleKit/reach/IPv4AddressRanges.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace velto {

bool isPrivateOrCGNATIPv4(const std::string& address) {
    std::vector<long long> numbers;
    std::string_view rest(address);
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        auto part = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        if (part.empty()) continue;
        if (part.front() == '+') part.remove_prefix(1);
        long long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error == std::errc() && end == part.data() + part.size() && !part.empty()) numbers.push_back(value);
    }
    if (numbers.size() != 4) return false;
    const long long a = numbers[0], b = numbers[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

}  // namespace velto
