// A stand-in for the simulator tool, put first on PATH by tests as `xcrun`.
//
//   xcrun simctl list devices -j
//   xcrun simctl boot|shutdown <udid>
//   xcrun simctl install <udid> <path>
//   xcrun simctl launch|terminate <udid> <bundle id>
//
// It answers from a JSON device table, $VELTO_SIM_STANDIN_DIR/devices.json, in
// the tool's own shape: {"devices": {"<runtime key>": [{"udid", "name",
// "state", "isAvailable"}, ...]}}. A test may seed the table; when it is
// missing, a default one with three devices is written. The stand-in keeps its
// own bookkeeping in the table too ("installedApps", "runningApps" per device,
// "nextPid" at the top), and leaves it out of what it lists.
//
// Every invocation is appended as one JSON array of its arguments to
// $VELTO_SIM_STANDIN_DIR/invocations.log before anything else happens, so a
// test can tell whether the tool ran at all. Refusals go to standard error
// with a non-zero status, worded as the real tool words them.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kBadDevice = 148;
constexpr int kBadState = 149;
constexpr int kNothingToTerminate = 164;

struct Failure {
    int status;
    std::string message;
};

Json defaultTable() {
    auto device = [](const char* udid, const char* name) {
        return Json{{"udid", udid}, {"name", name}, {"state", "Shutdown"}, {"isAvailable", true}};
    };
    return Json{{"devices",
                 {{"com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                   {device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E01", "iPhone 15"),
                    device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E02", "iPad Air")}},
                  {"com.apple.CoreSimulator.SimRuntime.iOS-16-4",
                   {device("8A1F2C7E-0B9D-4C1E-9F00-1A2B3C4D5E03", "iPhone SE")}}}}};
}

// Serialises stand-in runs on one table: tests may boot and list at once.
class TableLock {
public:
    explicit TableLock(const fs::path& folder) : fd_(::open((folder / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~TableLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int fd_;
};

Json loadTable(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return defaultTable();
    return Json::parse(in);
}

void storeTable(const fs::path& file, const Json& table) {
    fs::path temporary = file;
    temporary += ".new";
    std::ofstream(temporary) << table.dump(2) << '\n';
    fs::rename(temporary, file);
}

void logInvocation(const fs::path& folder, int argc, char** argv) {
    Json arguments = Json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    std::ofstream(folder / "invocations.log", std::ios::app) << arguments.dump() << '\n';
}

Json& deviceNamed(Json& table, const std::string& udid) {
    for (auto& [runtime, devices] : table["devices"].items()) {
        for (Json& device : devices) {
            if (device.value("udid", "") == udid) return device;
        }
    }
    throw Failure{kBadDevice, "Invalid device or device pair: " + udid};
}

Json listing(const Json& table) {
    Json devices = Json::object();
    for (const auto& [runtime, list] : table["devices"].items()) {
        Json shown = Json::array();
        for (Json device : list) {
            device.erase("installedApps");
            device.erase("runningApps");
            shown.push_back(device);
        }
        devices[runtime] = shown;
    }
    return Json{{"devices", devices}};
}

void requireBooted(const Json& device, const char* what) {
    if (device["state"] != "Booted") {
        throw Failure{kBadState, std::string("Unable to ") + what + " in current state: " + device["state"].get<std::string>()};
    }
}

// Runs one simctl command on the table; returns what goes to standard output.
std::string simctl(Json& table, const std::vector<std::string>& args) {
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "list" && args.size() == 3 && args[1] == "devices" && args[2] == "-j") {
        return listing(table).dump(2) + "\n";
    }
    if ((verb == "boot" || verb == "shutdown") && args.size() == 2) {
        Json& device = deviceNamed(table, args[1]);
        const std::string wanted = verb == "boot" ? "Booted" : "Shutdown";
        if (device["state"] == wanted) {
            throw Failure{kBadState, "Unable to " + verb + " device in current state: " + wanted};
        }
        device["state"] = wanted;
        if (verb == "shutdown") device.erase("runningApps");
        return "";
    }
    if (verb == "install" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "install");
        if (!fs::exists(args[2])) throw Failure{2, "Failed to install the requested application: " + args[2]};
        device["installedApps"].push_back(args[2]);
        return "";
    }
    if (verb == "launch" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        const int pid = table.value("nextPid", 41000);
        table["nextPid"] = pid + 1;
        device["runningApps"][args[2]] = pid;
        return args[2] + ": " + std::to_string(pid) + "\n";
    }
    if (verb == "terminate" && args.size() == 3) {
        Json& device = deviceNamed(table, args[1]);
        requireBooted(device, "lookup");
        if (!device.contains("runningApps") || device["runningApps"].erase(args[2]) == 0) {
            throw Failure{kNothingToTerminate, "found nothing to terminate"};
        }
        return "";
    }
    throw Failure{64, "Unrecognized subcommand or arguments for the stand-in: " + verb};
}

}  // namespace

int main(int argc, char** argv) {
    const char* folderText = std::getenv("VELTO_SIM_STANDIN_DIR");
    if (!folderText || !*folderText) {
        std::cerr << "VELTO_SIM_STANDIN_DIR is not set\n";
        return 2;
    }
    const fs::path folder(folderText);
    fs::create_directories(folder);
    TableLock lock(folder);
    logInvocation(folder, argc, argv);
    if (argc < 2 || std::string(argv[1]) != "simctl") {
        std::cerr << "xcrun stand-in: only simctl is offered\n";
        return 64;
    }
    const fs::path tableFile = folder / "devices.json";
    try {
        Json table = loadTable(tableFile);
        const std::string output = simctl(table, std::vector<std::string>(argv + 2, argv + argc));
        storeTable(tableFile, table);
        std::cout << output;
        return 0;
    } catch (const Failure& failure) {
        std::cerr << failure.message << '\n';
        return failure.status;
    } catch (const std::exception& error) {
        std::cerr << "xcrun stand-in: " << error.what() << '\n';
        return 1;
    }
}
