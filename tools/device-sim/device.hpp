// The simulated device's endpoints on its loopback address and port 7900,
// served by the tests' fake device (its own thread): the claim with one access
// code, the health check, the shared folder and the desktop relay. The tokens
// that claims issue are kept in the state folder as SHA-256 digests (mode
// 0600), so that a device started again on the same state still knows its
// paired computers and the folder holds no usable token.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop.hpp"
#include "folder.hpp"
#include "support/fake_device.hpp"
#include "support/test_cert.hpp"

namespace zozide::sim {

struct DeviceSettings {
    std::string address;
    std::string name;
    std::string code;
    std::filesystem::path state;
    std::filesystem::path folder;
    test::TestCert cert;
};

// The tokens the device has issued; any thread.
class Tokens {
public:
    explicit Tokens(std::filesystem::path file);
    std::string issue();
    bool valid(std::string_view token) const;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> tokens_;
};

class SimulatedDevice {
public:
    // Serves at once; `desktop` must outlive the device.
    SimulatedDevice(DeviceSettings settings, Desktop& desktop);

private:
    DeviceSettings settings_;
    Desktop& desktop_;
    SharedFolder folder_;
    std::shared_ptr<Tokens> tokens_;
    std::unique_ptr<test::FakeDevice> server_;  // last: its thread stops first
};

}  // namespace zozide::sim
