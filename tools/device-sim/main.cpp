// zozide-device-sim: one simulated ZOLT device on a loopback address and port
// 7900, with a real desktop (Xvnc with an xterm) and a folder of its own, so
// that the application can be used and tested without hardware.
//
// Prints its access code and, last, "ready". Signals: SIGUSR1 stops the VNC
// server, SIGUSR2 starts it again; SIGINT, SIGTERM and SIGHUP end the
// device. The same as lines on standard input: stop-vnc, start-vnc, quit.
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "device.hpp"
#include "net/tls.hpp"
#include "support/test_cert.hpp"

namespace fs = std::filesystem;
using namespace zozide;

namespace {

// Printed after every usage error and, alone on standard output, for --help; the defaults it names
// are the ones set in Options and in main.
constexpr const char* usage = R"(usage: zozide-device-sim [options]
  --address IP        loopback address to serve on, port 7900 (default 127.0.0.2)
  --name NAME         the device's name (default "ZOLT Simulator")
  --code DIGITS       the 10-digit access code (default: random, printed at start)
  --state DIR         keeps the certificate, the issued tokens and the shell trace
                      (default: a temporary folder, removed at exit)
  --folder DIR        the folder shown as /home/zolt (default: DIR/files of the state,
                      made with a few sample files)
  --new-certificate   replace the state's certificate with a fresh one (paired
                      computers then refuse the device)
  --geometry WxH      the desktop's size (default 1024x768)
  --animate           redraw the whole desktop without pause instead of the xterm
)";

// Parsed settings; an empty code means a random one is drawn in main, and an absent state or
// folder means a temporary state folder or the sample files.
struct Options {
    std::string address = "127.0.0.2";
    std::string name = "ZOLT Simulator";
    std::string code;
    std::optional<fs::path> state;
    std::optional<fs::path> folder;
    bool new_certificate = false;
    int width = 1024;
    int height = 768;
    bool animate = false;
};

// Exits with status 2 during parsing, before any folder is created, so nothing is left behind.
[[noreturn]] void fail_usage(const std::string& why)
{
    std::fprintf(stderr, "zozide-device-sim: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so "--name x"
        // consumes two arguments; an option given last without its value fails.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail_usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--address") o.address = value();
        else if (arg == "--name") o.name = value();
        else if (arg == "--code") o.code = value();
        else if (arg == "--state") o.state = fs::absolute(value());
        else if (arg == "--folder") o.folder = fs::absolute(value());
        else if (arg == "--new-certificate") o.new_certificate = true;
        else if (arg == "--animate") o.animate = true;
        else if (arg == "--geometry") {
            const std::string g = value();
            // "800x600" fills both numbers; input that does not yield two numbers, or a side under
            // 64, is refused.
            if (std::sscanf(g.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width < 64 || o.height < 64)
                fail_usage("bad geometry " + g);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            fail_usage("unknown option " + arg);
        }
    }
    // Checked after the loop so option order does not matter; "0123456789" passes, "12345" or
    // "12345abcde" are refused.
    if (!o.code.empty() &&
        (o.code.size() != 10 || o.code.find_first_not_of("0123456789") != std::string::npos))
        fail_usage("the access code must be 10 digits");
    return o;
}

std::string random_code()
{
    std::string code;
    // Only bytes below 250 are used: 250 is 25 times 10, so each digit comes from exactly 25 byte
    // values and all ten are equally likely; bytes 250 to 255 are drawn again.
    while (code.size() < 10) {
        unsigned char b;
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes");
        if (b < 250) code += static_cast<char>('0' + b % 10);
    }
    return code;
}

std::string read_file(const fs::path& p)
{
    // Reads the whole file in binary mode; a missing or unreadable file gives an empty string,
    // which fingerprint_of then refuses.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string fingerprint_of(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) throw std::runtime_error("the state's cert.pem is no certificate");
    std::string fp = net::certificate_fingerprint(cert);
    X509_free(cert);
    return fp;
}

// The state's certificate, made when missing or when a fresh one is asked for.
test::TestCert certificate(const fs::path& state, bool fresh)
{
    const fs::path cert_file = state / "cert.pem", key_file = state / "key.pem";
    // Reuses the kept pair only when both files exist; with either missing, or with
    // --new-certificate, a fresh pair replaces both, which changes the fingerprint paired
    // computers know.
    if (!fresh && fs::exists(cert_file) && fs::exists(key_file)) {
        test::TestCert cert{read_file(cert_file), read_file(key_file), ""};
        cert.fingerprint = fingerprint_of(cert.cert_pem);
        return cert;
    }
    test::TestCert cert = test::make_test_cert(test::KeyKind::ec_p256, false, "zolt-device.local");
    // The mask 077 makes key.pem accessible to its owner only when it is created; the old mask is
    // restored before cert.pem is written.
    const auto old_mask = ::umask(077);
    std::ofstream(key_file, std::ios::trunc) << cert.key_pem;
    ::umask(old_mask);
    std::ofstream(cert_file, std::ios::trunc) << cert.cert_pem;
    return cert;
}

fs::path sample_folder(const fs::path& state)
{
    const fs::path files = state / "files";
    // Samples are made only when the files folder is absent, so edits in a kept state folder
    // survive later runs.
    if (!fs::exists(files)) {
        fs::create_directories(files / "Documents");
        fs::create_directories(files / "Pictures");
        std::ofstream(files / "readme.txt") << "Files of the simulated ZOLT device.\n";
        std::ofstream(files / "Documents" / "notes.txt") << "A note on the simulated device.\n";
    }
    return files;
}

// Turns lines of standard input into the signals above.
void read_commands()
{
    // Commands go through the same signals as kill would, so main's sigwait loop handles both
    // alike; unknown lines are ignored and end of input just ends this thread.
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "stop-vnc") ::kill(::getpid(), SIGUSR1);
        else if (line == "start-vnc") ::kill(::getpid(), SIGUSR2);
        else if (line == "quit") ::kill(::getpid(), SIGTERM);
    }
}

// Removes the temporary state folder when main returns; errors are ignored so leaving never fails
// on it.
struct RemoveOnExit {
    std::optional<fs::path> folder;
    ~RemoveOnExit()
    {
        std::error_code ignored;
        if (folder) fs::remove_all(*folder, ignored);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);

    // Signals are taken by sigwait below; every thread started from here on
    // inherits the blocked mask, and the children get the default one back.
    sigset_t signals;
    sigemptyset(&signals);
    // Blocked before any thread or child starts, so no thread handles these signals itself and
    // sigwait in the loop below receives each of them.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared outside the try so the folder is removed only after the device and desktop inside
    // it are destroyed, both on a normal end and after an error.
    RemoveOnExit temporary;
    try {
        fs::path state;
        if (options.state) {
            state = *options.state;
            fs::create_directories(state);
        } else {
            std::string pattern = (fs::temp_directory_path() / "zolt-device-sim-XXXXXX").string();
            // mkdtemp replaces the XXXXXX in place and creates the folder, so pattern then holds
            // the created path.
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a state folder");
            state = pattern;
            temporary.folder = state;
        }
        net::install_default_provider(net::builtin_provider());

        // A random code, the sample folder and the certificate are all settled once here, the last
        // two inside the state folder made above.
        sim::DeviceSettings settings{options.address,
                                     options.name,
                                     options.code.empty() ? random_code() : options.code,
                                     state,
                                     options.folder ? *options.folder : sample_folder(state),
                                     certificate(state, options.new_certificate)};
        sim::Desktop desktop(
            {.state = state, .width = options.width, .height = options.height, .animate = options.animate});
        desktop.start();
        sim::SimulatedDevice device(settings, desktop);

        std::printf(
            "ZOLT device simulator\n"
            "  device:      \"%s\" at %s:7900\n"
            "  access code: %s\n"
            "  fingerprint: %s\n"
            "  files:       %s (shown as /home/zolt)\n"
            "  desktop:     Xvnc :%d, VNC on 127.0.0.1:%u\n"
            "  trace:       %s\n"
            "ready\n",
            settings.name.c_str(), settings.address.c_str(), settings.code.c_str(),
            settings.cert.fingerprint.c_str(), fs::canonical(settings.folder).c_str(), desktop.display(),
            desktop.vnc_port(), desktop.trace_file().c_str());
        // Flushed so a reader on a pipe sees "ready" at once, after the desktop and device are
        // running.
        std::fflush(stdout);
        // Detached because getline blocks until input ends; the process ends without waiting for
        // it.
        std::thread(read_commands).detach();

        for (;;) {
            int received = 0;
            // A failed wait is retried; only SIGUSR1 and SIGUSR2 keep the loop going, every other
            // signal in the set ends it.
            if (sigwait(&signals, &received) != 0) continue;
            if (received == SIGUSR1) {
                desktop.stop();
                std::puts("vnc stopped");
            } else if (received == SIGUSR2) {
                desktop.start();
                std::printf("vnc started: Xvnc :%d, VNC on 127.0.0.1:%u\n", desktop.display(),
                            desktop.vnc_port());
            } else {
                // Leaving the try destroys the device and then the desktop, in reverse order of
                // construction, before 0 is returned.
                break;
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zozide-device-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
