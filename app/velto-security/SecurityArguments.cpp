#include "SecurityArguments.hpp"

namespace velto::security {

SecurityArguments::SecurityArguments(const std::vector<std::string>& arguments, const Grammar& grammar) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() != 2 || argument[0] != '-' || argument == "--") {
            positionals_.push_back(argument);
            continue;
        }
        const char option = argument[1];
        if (grammar.flags.count(option) != 0) {
            flags_.insert(option);
        } else if (grammar.valued.count(option) != 0) {
            if (i + 1 >= arguments.size()) throw std::invalid_argument("option " + argument + " needs a value");
            const std::string& value = arguments[++i];
            if (grammar.passwords.count(option) != 0) {
                if (value != "-") {
                    throw std::invalid_argument("option " + argument +
                                                " takes \"-\": passwords are read from standard input");
                }
                passwordOrder_.push_back(option);
            }
            values_[option].push_back(value);
        } else {
            throw std::invalid_argument("unknown option " + argument);
        }
    }
}

std::string SecurityArguments::value(char option) const {
    const auto found = values_.find(option);
    return found == values_.end() || found->second.empty() ? std::string() : found->second.back();
}

std::map<char, std::string> readPasswords(const std::vector<char>& order, std::string input) {
    std::map<char, std::string> passwords;
    std::size_t start = 0;
    for (const char option : order) {
        std::string line;
        if (start < input.size()) {
            const auto end = input.find('\n', start);
            line = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? input.size() : end + 1;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        passwords[option] = line;
    }
    return passwords;
}

}  // namespace velto::security
