#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::security {

// A command line of one subcommand: options that take a value (repeatable
// ones keep every value), options that stand alone, and the rest in order.
// Options named as password options accept only "-", which means the next
// line of standard input: secrets never travel on a command line, where
// every user of the machine could read them.
class SecurityArguments {
public:
    struct Grammar {
        std::set<char> valued;
        std::set<char> flags;
        std::set<char> passwords;  // a subset of valued
    };

    // Throws std::invalid_argument with the text to print on a bad line.
    SecurityArguments(const std::vector<std::string>& arguments, const Grammar& grammar);

    bool has(char option) const { return values_.count(option) != 0 || flags_.count(option) != 0; }
    // The last value given for the option, or "".
    std::string value(char option) const;
    const std::vector<std::string>& positionals() const { return positionals_; }
    // The password options in the order they were given: the order of
    // their lines on standard input.
    const std::vector<char>& passwordOrder() const { return passwordOrder_; }

private:
    std::map<char, std::vector<std::string>> values_;
    std::set<char> flags_;
    std::vector<std::string> positionals_;
    std::vector<char> passwordOrder_;
};

// One line per password option, read from standard input in order; a
// missing line reads as an empty password.
std::map<char, std::string> readPasswords(const std::vector<char>& order, std::string input);

}  // namespace velto::security
