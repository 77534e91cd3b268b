// Runs a harness over its seed corpus without libFuzzer, so the test build
// (g++, AddressSanitizer, UBSan) keeps every harness compiling and every
// input that once crashed it passing.
//
//   <harness>_replay <folder or file>...
//
// Each regular file under a folder is one input, fed in name order. A
// folder with no inputs is an error: a harness whose seeds went missing
// would otherwise pass without testing anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& argument) {
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(argument)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (std::filesystem::is_regular_file(argument)) {
        inputs.push_back(argument);
    }
    return inputs;
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder or input file>...\n";
        return 2;
    }
    // libFuzzer always starts with the empty input; so does the replay.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::size_t count = 0;
    for (int index = 1; index < argc; ++index) {
        auto inputs = inputsOf(argv[index]);
        if (inputs.empty()) {
            std::cerr << "no inputs in " << argv[index] << '\n';
            return 1;
        }
        for (const auto& input : inputs) {
            std::cout << "input " << input.filename().string() << std::endl;
            const std::string bytes = contentsOf(input);
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::cout << count << " inputs replayed" << std::endl;
    return 0;
}
