// fs_list, fs_download and fs_upload through the dispatcher against the fake
// device on 127.0.4.2:7900, in one throw-away home for the whole process
// (glib reads the user-dirs file of the first config folder it sees).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "commands/dispatch.hpp"
#include "files/listing.hpp"
#include "files/open_files.hpp"
#include "net/tls.hpp"
#include "support/fake_device.hpp"
#include "support/filled_pipe.hpp"
#include "support/json_bodies.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

using namespace zozide;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs during static initialization, so the default TLS provider is installed before any test
// dispatches a command.
const bool provider_installed = net::install_default_provider(net::builtin_provider());
constexpr const char* device_address = "127.0.4.2";  // LOCK device_127_0_4_2
// The base URL that client send errors quote, followed by the request target.
const std::string origin = "https://127.0.4.2:7900";

// The shared throw-away home: Downloads, the temporary folder and a folder of local files for
// uploads, all under one root.
struct Home {
    test::TempHome home;
    fs::path downloads = home.root() / "Downloads";
    fs::path temp = home.root() / "tmp";
    fs::path local = home.root() / "local";

    // Pointing TMPDIR at `temp` puts every temporary copy or fallback download where the tests can
    // list it and check that it is empty.
    Home()
    {
        for (const auto& dir : {downloads, temp, local}) fs::create_directories(dir);
        setenv("TMPDIR", temp.c_str(), 1);
    }
    // Names `folder` as the Downloads folder; an empty path names none.
    void set_downloads(const fs::path& folder)
    {
        test::write_text(home.root() / "config" / "user-dirs.dirs",
                         folder.empty() ? "" : "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
    }
};

// A function-local static, built on first use and kept until exit, so every test shares one root
// and one TMPDIR value.
Home& home()
{
    static Home h;
    return h;
}

// Lists only the direct entries of `folder`, without recursing. directory_iterator throws if the
// folder is missing.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

test::Reply reply(int status, std::string body = "")
{
    test::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Files of this process may not grow past 1 MiB while it lives.
struct FileSizeLimit {
    // The limit in force before the constructor, put back by the destructor.
    rlimit saved{};
    FileSizeLimit()
    {
        // With SIGXFSZ ignored, writing past the limit fails with EFBIG ("File too large", errno
        // 27) instead of killing the test process.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // 1024 * 1024 = 1,048,576 bytes. Only the soft limit is lowered, so it can be raised again
        // in the destructor.
        small.rlim_cur = 1024 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

// Each test gets a new fake device, and it is paired in SetUp before the test body runs.
class FileCommands : public ::testing::Test {
protected:
    // Empties the three folders but keeps the folders themselves, names Downloads again in case an
    // earlier test pointed it at a missing folder, and pairs with the device's real certificate.
    void SetUp() override
    {
        for (const auto& dir : {home().downloads, home().temp, home().local}) {
            for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
        }
        home().set_downloads(home().downloads);
        pair("tok-1", device.certificate().fingerprint);
    }

    // nodes.json with this device's one record, its token in clear text.
    void pair(const std::string& token, const std::string& fingerprint)
    {
        const nlohmann::json node = {
            {"host", device_address}, {"token", token}, {"node_name", "Pi"}, {"fingerprint", fingerprint}};
        // The file is replaced, not appended to, so each call leaves exactly one paired node.
        test::write_text(home().home.nodes_file(), nlohmann::json{{"nodes", {node}}}.dump());
    }

    // Waits up to 60 s for the answer. Throwing on a timeout makes a hung command fail the test
    // with its name, instead of reading an empty answer.
    test::Answer run(const std::string& name, const nlohmann::json& arguments)
    {
        test::AnswerBox box;
        EXPECT_TRUE(commands::dispatch_command(test::make_call(name, arguments, box)));
        auto answer = box.wait(60s);
        if (!answer) throw std::runtime_error(name + " did not answer");
        return *answer;
    }

    // The answer's JSON string, or the error text.
    std::string text_of(const test::Answer& answer)
    {
        // A successful answer's body is a JSON string and is unwrapped. An error's body is already
        // plain text.
        return answer.ok ? nlohmann::json::parse(answer.body).get<std::string>() : answer.body;
    }

    // Members are constructed before SetUp runs, so the certificate exists when SetUp pairs with
    // it.
    test::FakeDevice device{test::DeviceOptions{device_address, 7900}};
};

// The cases pin down form encoding: a space becomes "+", "/" becomes %2F, "~" becomes %7E, "*-._"
// stay as they are, and UTF-8 is encoded byte by byte. An empty path still sends "path=".
TEST_F(FileCommands, ListingQueryIsFormEncodedAndCarriesTheToken)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "path="},
        {"/home/pi/My Files", "path=%2Fhome%2Fpi%2FMy+Files"},
        {"/a b&c", "path=%2Fa+b%26c"},
        {"+", "path=%2B"},
        {"=", "path=%3D"},
        {"%", "path=%25"},
        {"*-._~", "path=*-._%7E"},
        {"/srv/Grüße", "path=%2Fsrv%2FGr%C3%BC%C3%9Fe"},
    };
    device.route("GET", "/fs/list",
                 reply(200, R"({ "path" : "/x", "parent": "/",
                                 "entries" : [ {"name": "a b", "is_dir": false, "size": 1.50} ] })"));
    for (const auto& [path, query] : cases) {
        const auto answer = run("fs_list", {{"host", device_address}, {"path", path}});
        ASSERT_TRUE(answer.ok) << path << ": " << answer.body;
        // The listing is passed on compacted and re-serialized, so 1.50 comes back as 1.5.
        EXPECT_EQ(answer.body, R"({"path":"/x","parent":"/","entries":[{"name":"a b","is_dir":false,"size":1.5}]})");
        // back() is the request made for this iteration, since the device records every request in
        // order.
        const auto sent = device.requests().back();
        EXPECT_EQ(sent.target, "/fs/list?" + query) << path;
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
        // A GET listing carries no body, so it has no Content-Type header.
        EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
    }
}

TEST_F(FileCommands, ListingOfAnyJsonShapeIsPassedOnAndNoJsonIsADecodingError)
{
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2,\n 3]", "[1,2,3]"},
        {R"({"z": "\u0041\/", "a": {}})", R"({"z":"A/","a":{}})"},
        {"\"just text\"", "\"just text\""},
    };
    for (const auto& [body, compact] : cases) {
        device.route("GET", "/fs/list", reply(200, body));
        const auto answer = run("fs_list", {{"host", device_address}, {"path", "/"}});
        EXPECT_TRUE(answer.ok) << body;
        EXPECT_EQ(answer.body, compact);
    }
    // Text that is not JSON, an empty body and a truncated document all give the same fixed error
    // text.
    for (const std::string body : {"not json", "", R"({"entries": [)"}) {
        device.route("GET", "/fs/list", reply(200, body));
        const auto answer = run("fs_list", {{"host", device_address}, {"path", "/"}});
        EXPECT_FALSE(answer.ok) << body;
        EXPECT_EQ(answer.body, "error decoding response body") << body;
    }
}

// A hostile listing costs neither the stack nor memory beyond its limit.
TEST_F(FileCommands, ListingNestedTooDeepOrTooLargeIsADecodingError)
{
    const std::string decoding = "error decoding response body";
    struct Nest {
        std::size_t depth;
        test::Nesting shape;
        bool ok;
    };
    // Up to 256 levels are accepted, whether arrays, objects or mixed. From 257 levels on, the
    // body is rejected, and 100,000 levels are rejected without overflowing the stack.
    const Nest nests[] = {
        {255, test::Nesting::mixed, true},     {256, test::Nesting::arrays, true},
        {257, test::Nesting::arrays, false},   {257, test::Nesting::objects, false},
        {100'000, test::Nesting::arrays, false}, {100'000, test::Nesting::objects, false},
    };
    for (const Nest& n : nests) {
        const std::string body = test::nested(n.depth, n.shape);
        device.route("GET", "/fs/list", reply(200, body));
        const auto answer = run("fs_list", {{"host", device_address}, {"path", "/"}});
        EXPECT_EQ(answer.ok, n.ok) << n.depth;
        EXPECT_EQ(answer.body, n.ok ? body : decoding) << n.depth;
    }

    struct Size {
        std::uint64_t bytes;
        bool chunked;
        bool ok;
    };
    // A body of exactly listing_body_limit bytes passes. One byte more fails both with a declared
    // length and with chunked encoding, so the limit does not depend on Content-Length.
    const Size sizes[] = {
        {files::listing_body_limit, false, true},
        {files::listing_body_limit + 1, false, false},
        {files::listing_body_limit + 1, true, false},
    };
    for (const Size& z : sizes) {
        // The body is streamed, not held by the device, so large sizes can be tested.
        device.route("GET", "/fs/list", test::Handler([z](const test::RecordedRequest&) {
                         test::Reply big;
                         big.stream = test::zeros_array(z.bytes);
                         big.stream_length = z.bytes;
                         big.chunked = z.chunked;
                         return big;
                     }));
        const auto answer = run("fs_list", {{"host", device_address}, {"path", "/"}});
        EXPECT_EQ(answer.ok, z.ok) << z.bytes;
        if (z.ok) EXPECT_EQ(answer.body.size(), z.bytes - 1);  // the leading space goes
        else EXPECT_EQ(answer.body, decoding);
    }
}

TEST_F(FileCommands, StatusesOutsideSuccessNameTheirStandardPhrase)
{
    const std::pair<int, std::string> statuses[] = {
        {401, "401 Unauthorized"},    {403, "403 Forbidden"},
        {404, "404 Not Found"},       {500, "500 Internal Server Error"},
        {507, "507 Insufficient Storage"},
    };
    test::write_text(home().local / "a.txt", "abc");
    for (const auto& [status, text] : statuses) {
        // All three endpoints answer with the same status, so each command meets it in the same
        // iteration.
        for (const char* path : {"/fs/list", "/fs/read"}) device.route("GET", path, reply(status, "{}"));
        device.route("POST", "/fs/write", reply(status, "{}"));
        EXPECT_EQ(text_of(run("fs_list", {{"host", device_address}, {"path", "/"}})),
                  "Couldn't list folder (" + text + ")");
        EXPECT_EQ(text_of(run("fs_download", {{"host", device_address}, {"remotePath", "/a.txt"}})),
                  "Download failed (" + text + ")");
        EXPECT_EQ(text_of(run("fs_upload", {{"host", device_address},
                                            {"remoteDir", "/"},
                                            {"localPath", (home().local / "a.txt").string()}})),
                  "Upload failed (" + text + ")");
    }
    // A refused download or upload leaves no file behind, neither in Downloads nor in the
    // temporary folder.
    EXPECT_TRUE(names_in(home().downloads).empty());
    EXPECT_TRUE(names_in(home().temp).empty());
}

TEST_F(FileCommands, NothingReachesTheDeviceBeforeTheRequestCanBeMade)
{
    const std::string unreadable =
        "The stored key for this device can't be read on this computer. Pair with the device again to fix it.";
    struct Case {
        std::string token;
        std::string command;
        nlohmann::json arguments;
        std::string text;
    };
    // A host that differs only by a leading space is not found. A token holding a newline or DEL
    // cannot become a header value, so it gives "builder error". The last token gives the
    // unreadable-key text.
    const Case cases[] = {
        {"tok-1", "fs_list", {{"host", "127.0.4.99"}, {"path", "/"}}, "Not paired with that device."},
        {"tok-1", "fs_download", {{"host", " 127.0.4.2"}, {"remotePath", "/a"}}, "Not paired with that device."},
        {"tok-1", "fs_upload", nlohmann::json::object(),
         "invalid args `host` for command `fs_upload`: command fs_upload missing required key host"},
        {"tok-1", "fs_download", {{"host", device_address}},
         "invalid args `remotePath` for command `fs_download`: command fs_download missing required key "
         "remotePath"},
        {"tok\n1", "fs_list", {{"host", device_address}, {"path", "/"}}, "builder error"},
        {std::string("tok\x7f"), "fs_download", {{"host", device_address}, {"remotePath", "/a"}},
         "builder error"},
        {"zp1f:not-a-sealed-token", "fs_list", {{"host", device_address}, {"path", "/"}}, unreadable},
    };
    for (const Case& c : cases) {
        // The token changes per case, while the certificate stays right, so only the token and
        // arguments decide the failure.
        pair(c.token, device.certificate().fingerprint);
        const auto answer = run(c.command, c.arguments);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, c.text) << c.command << " " << c.arguments.dump();
    }
    // Counted over all cases: none of them opened a connection.
    EXPECT_EQ(device.connections(), 0u);
}

// The pinned fingerprint is that of another certificate, so the TLS handshake fails and the error
// quotes the full URL it was for.
TEST_F(FileCommands, AWrongCertificateSendsNothing)
{
    pair("tok-1", test::make_test_cert().fingerprint);
    test::write_text(home().local / "a.txt", "abc");
    EXPECT_EQ(text_of(run("fs_list", {{"host", device_address}, {"path", "/a b"}})),
              "error sending request for url (" + origin + "/fs/list?path=%2Fa+b)");
    EXPECT_EQ(text_of(run("fs_upload", {{"host", device_address},
                                        {"remoteDir", "/"},
                                        {"localPath", (home().local / "a.txt").string()}})),
              "error sending request for url (" + origin + "/fs/write?path=%2F&name=a.txt)");
    // No request was recorded, so the bearer token was never sent to the mismatched peer.
    EXPECT_TRUE(device.requests().empty());
}

TEST_F(FileCommands, DownloadSavesUnderThePlainLastSegment)
{
    // The last segment after either "/" or "\\" is used. A drive prefix without a separator, ".."
    // and an empty last segment fall back to "download.bin".
    const std::pair<std::string, std::string> cases[] = {
        {"/home/pi/report.pdf", "report.pdf"},
        {"D:\\Data\\log.txt", "log.txt"},
        {"/home/pi\\mixed/last.txt", "last.txt"},
        {"D:evil.txt", "download.bin"},
        {"/home/pi/..", "download.bin"},
        {"/home/pi/", "download.bin"},
    };
    // 9 bytes with a NUL and CR LF, then 70,000 x's (70,009 bytes in all), checked byte for byte.
    std::string body = std::string("binary\0\r\n", 9) + std::string(70'000, 'x');
    device.route("GET", "/fs/read", reply(200, body));
    for (const auto& [remote, name] : cases) {
        const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", remote}});
        ASSERT_TRUE(answer.ok) << remote << ": " << answer.body;
        EXPECT_EQ(text_of(answer), (home().downloads / name).string());
        EXPECT_EQ(names_in(home().downloads), std::set<std::string>{name}) << remote;
        EXPECT_EQ(test::read_text(home().downloads / name), body);
        // Removed so that the next case again expects Downloads to hold exactly one name.
        fs::remove(home().downloads / name);
    }
    // front() is the request of the first case. The path in its query is form-encoded like a
    // listing's.
    EXPECT_EQ(device.requests().front().target, "/fs/read?path=%2Fhome%2Fpi%2Freport.pdf");
    EXPECT_EQ(device.requests().front().header("Authorization"), "Bearer tok-1");
}

TEST_F(FileCommands, DownloadNeverReplacesAnExistingFile)
{
    test::write_text(home().downloads / "report.pdf", "mine");
    device.route("GET", "/fs/read", reply(200, "theirs"));
    const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", "/report.pdf"}});
    // The taken name gets " (1)" before the extension, and the existing file keeps its content.
    EXPECT_EQ(text_of(answer), (home().downloads / "report (1).pdf").string());
    EXPECT_EQ(test::read_text(home().downloads / "report.pdf"), "mine");
    EXPECT_EQ(test::read_text(home().downloads / "report (1).pdf"), "theirs");
}

// A remote name longer than a file name may be is shortened before it costs
// the download: its extension and number stay, its stem loses whole
// characters at the end.
TEST_F(FileCommands, LongRemoteNamesAreShortenedToFitAndNumberedWithinTheLimit)
{
    // nlohmann's dump throws on invalid UTF-8, so this reports whether shortening cut a character
    // in half.
    auto valid_utf8 = [](const std::string& text) {
        try {
            (void)nlohmann::json(text).dump();
            return true;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
    };
    device.route("GET", "/fs/read", reply(200, "long"));
    // "ab" plus 147 two-byte characters is 296 bytes. With ".txt" added, the name is 300 bytes.
    const std::string umlauts = [] {
        std::string out = "ab";  // two-byte characters from byte 2 on: 251 and 247 fall inside one
        while (out.size() < 296) out += "\xc3\xbc";
        return out;
    }();
    ASSERT_EQ((umlauts + ".txt").size(), 300u);
    const std::string exact = std::string(251, 'e') + ".pdf";
    struct Case {
        std::string remote;
        std::vector<std::string> saved;  // the names of the downloads, one after another
    };
    // 255 - 4 leaves 251 stem bytes, which would split a character, so the stem becomes 250 bytes.
    // With " (1)" the budget is 247, which also splits, so the stem becomes 246. The 251-e stem
    // fits exactly (255 bytes), and its numbered form keeps 247 e's.
    const Case cases[] = {
        {"/d/" + umlauts + ".txt", {umlauts.substr(0, 250) + ".txt", umlauts.substr(0, 246) + " (1).txt"}},
        {"/d/" + exact, {exact, std::string(247, 'e') + " (1).pdf"}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : c.saved) {
            const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", c.remote}});
            ASSERT_TRUE(answer.ok) << answer.body;
            EXPECT_EQ(text_of(answer), (home().downloads / name).string());
            EXPECT_LE(name.size(), 255u);
            EXPECT_TRUE(valid_utf8(name));
            EXPECT_EQ(test::read_text(home().downloads / name), "long");
        }
        EXPECT_EQ(names_in(home().downloads), std::set<std::string>(c.saved.begin(), c.saved.end()));
        for (const std::string& name : c.saved) fs::remove(home().downloads / name);
    }
}

// Two 1 MiB streamed downloads of one name run at once. Each must claim its own name and end
// complete.
TEST_F(FileCommands, TwoDownloadsOfOneNameAtOnceEndAsTwoFiles)
{
    const std::string piece(64 * 1024, 'q');
    device.route("GET", "/fs/read", test::Handler([&piece](const test::RecordedRequest&) {
                     test::Reply big;
                     // Returns the 64 KiB piece 16 times, then an empty string, which ends the
                     // stream.
                     big.stream = [&piece, left = 16]() mutable { return left-- > 0 ? piece : std::string(); };
                     big.stream_length = 16 * piece.size();
                     return big;
                 }));
    test::AnswerBox first, second;
    // Both calls are dispatched before either answer is awaited, so the downloads overlap.
    for (auto* box : {&first, &second}) {
        commands::dispatch_command(
            test::make_call("fs_download", {{"host", device_address}, {"remotePath", "/x/same.bin"}}, *box));
    }
    const auto a = first.wait(60s), b = second.wait(60s);
    ASSERT_TRUE(a && a->ok && b && b->ok);
    EXPECT_EQ(names_in(home().downloads), (std::set<std::string>{"same.bin", "same (1).bin"}));
    for (const auto& name : {"same.bin", "same (1).bin"})
        EXPECT_EQ(test::read_text(home().downloads / name).size(), 16 * piece.size());
}

TEST_F(FileCommands, DownloadOfAnEmptyBodyMakesAnEmptyFile)
{
    device.route("GET", "/fs/read", reply(200, ""));
    const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", "/empty.txt"}});
    EXPECT_EQ(text_of(answer), (home().downloads / "empty.txt").string());
    EXPECT_EQ(fs::file_size(home().downloads / "empty.txt"), 0u);
}

// The connection drops after 1 MiB of the 2 MiB body. The partial data is kept neither under the
// final name nor as a temporary file.
TEST_F(FileCommands, ABodyCutInHalfLeavesNoFileUnderAnyName)
{
    test::Reply half = reply(200, std::string(2 * 1024 * 1024, 'h'));
    half.cut_after = 1024 * 1024;
    device.route("GET", "/fs/read", half);
    const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", "/big.iso"}});
    EXPECT_EQ(text_of(answer), "error decoding response body");
    EXPECT_TRUE(names_in(home().downloads).empty());
    EXPECT_TRUE(names_in(home().temp).empty());
}

TEST_F(FileCommands, AWriteErrorGivesTheIoErrorTextAndLeavesNoFile)
{
    // 3 MiB is more than the 1 MiB file size limit set below, so writing the download fails part
    // way.
    device.route("GET", "/fs/read", reply(200, std::string(3 * 1024 * 1024, 'w')));
    test::Answer answer;
    {
        // Scoped to the call, so the limit is lifted before the checks read files.
        FileSizeLimit limit;
        answer = run("fs_download", {{"host", device_address}, {"remotePath", "/big.iso"}});
    }
    EXPECT_EQ(text_of(answer), "File too large (os error 27)");
    EXPECT_TRUE(names_in(home().downloads).empty());
}

// When the named Downloads folder does not exist, the file goes to TMPDIR under its plain name.
TEST_F(FileCommands, WithoutADownloadsFolderTheTemporaryFolderIsUsed)
{
    device.route("GET", "/fs/read", reply(200, "data"));
    // A folder named in user-dirs.dirs that does not exist. (An entry taken out
    // of the file is not seen in-process: glib keeps the value it had.)
    home().set_downloads(home().home.root() / "no such folder");
    const auto answer = run("fs_download", {{"host", device_address}, {"remotePath", "/report.pdf"}});
    EXPECT_EQ(text_of(answer), (home().temp / "report.pdf").string());
    EXPECT_EQ(test::read_text(home().temp / "report.pdf"), "data");
}

TEST_F(FileCommands, UploadStreamsTheFileWithItsLength)
{
    struct Case {
        std::string file;
        std::string content;
        std::string remote_dir;
        std::string query;
    };
    // Uploads cover binary data with a NUL, a space in the name, a non-ASCII name, an empty file
    // and a remote folder holding "&". An empty remoteDir still sends "path=".
    const Case cases[] = {
        {"cat 1.jpg", std::string("\xff\xd8\0jpeg", 7) + std::string(300'000, 'j'), "/home/pi",
         "path=%2Fhome%2Fpi&name=cat+1.jpg"},
        {"Grüße.txt", "hallo", "", "path=&name=Gr%C3%BC%C3%9Fe.txt"},
        {"empty.dat", "", "/a&b", "path=%2Fa%26b&name=empty.dat"},
    };
    device.route("POST", "/fs/write", reply(201));
    for (const Case& c : cases) {
        test::write_text(home().local / c.file, c.content);
        const auto answer = run("fs_upload", {{"host", device_address},
                                              {"remoteDir", c.remote_dir},
                                              {"localPath", (home().local / c.file).string()}});
        EXPECT_EQ(text_of(answer), "Uploaded " + c.file);
        const auto sent = device.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/fs/write?" + c.query);
        // The file is sent with its exact length, not chunked.
        EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.content.size())) << c.file;
        EXPECT_EQ(sent.header("Transfer-Encoding"), std::nullopt);
        EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
        EXPECT_TRUE(sent.body == c.content) << c.file;
    }
}

// The 32 MiB file is cut to 1024 bytes once, when the device first calls the second callback
// (std::exchange returns false only that first time). The upload then falls short of its
// Content-Length and fails with the client's send error.
TEST_F(FileCommands, AFileThatShrinksWhileItIsSentFailsWithTheClientsText)
{
    const fs::path file = home().local / "growing.log";
    test::write_text(file, std::string(32 * 1024 * 1024, 'g'));
    bool cut = false;
    device.route(
        "POST", "/fs/write", test::Handler([](const test::RecordedRequest&) { return reply(201); }),
        [&](std::string_view) {
            if (!std::exchange(cut, true)) fs::resize_file(file, 1024);
        });
    const auto answer = run("fs_upload", {{"host", device_address}, {"remoteDir", "/"}, {"localPath", file.string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "error sending request for url (" + origin + "/fs/write?path=%2F&name=growing.log)");
}

TEST_F(FileCommands, UploadAnswersOnTheStatusWithoutWaitingForTheBody)
{
    // The device sends its status and headers, then stalls its body for as
    // long as the connection lasts: the answer comes while it stalls.
    const std::pair<int, std::string> cases[] = {
        {200, "Uploaded a.txt"},
        {201, "Uploaded a.txt"},
        {507, "Upload failed (507 Insufficient Storage)"},
    };
    test::write_text(home().local / "a.txt", "abc");
    for (const auto& [status, text] : cases) {
        test::Reply stalled = reply(status, std::string(100'000, 'b'));
        // Zero means the reply body stalls from its first byte, after the status and headers are
        // sent.
        stalled.stall_after = 0;
        device.route("POST", "/fs/write", stalled);
        EXPECT_EQ(text_of(run("fs_upload", {{"host", device_address},
                                            {"remoteDir", "/"},
                                            {"localPath", (home().local / "a.txt").string()}})),
                  text);
        // The upload body still arrived whole before the answer.
        EXPECT_EQ(device.requests().back().body, "abc");
    }
}

// A pipe, a FIFO without a writer, a /proc file and /dev/null report no usable size, so they are
// copied before sending. The regular file is sent directly.
TEST_F(FileCommands, AFileWithoutASizeIsSentWithTheLengthItHolds)
{
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // 3 MiB + 17 bytes of varying values, so misplaced or repeated chunks would change the body.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    const std::string proc_version = test::read_text("/proc/version");
    ASSERT_FALSE(proc_version.empty());
    test::write_text(home().local / "sized.txt", "sized");
    // No process writes to this FIFO, and the expected upload is empty.
    mkfifo((home().local / "no writer").c_str(), 0600);
    struct Case {
        fs::path path;
        std::string content;
        bool spooled;
    };
    const Case cases[] = {
        {home().local / "pipe", large, true},
        {home().local / "no writer", "", true},
        {"/proc/version", proc_version, true},
        {"/dev/null", "", true},
        {home().local / "sized.txt", "sized", false},
    };
    std::mutex mutex;
    std::vector<test::OpenFile> open_while_sent;
    // Takes a snapshot of the files open in the temporary folder while the request is being
    // served, that is, while any copy still exists.
    device.route("POST", "/fs/write", test::Handler([&](const test::RecordedRequest&) {
                     std::lock_guard lock(mutex);
                     open_while_sent = test::files_open_in(home().temp);
                     return reply(201);
                 }));
    for (const Case& c : cases) {
        std::optional<test::FilledPipe> pipe;
        // Only the "pipe" case needs a writer that feeds its content.
        if (c.path.filename() == "pipe") pipe.emplace(c.path, c.content, c.content.size());
        const auto answer =
            run("fs_upload", {{"host", device_address}, {"remoteDir", "/"}, {"localPath", c.path.string()}});
        EXPECT_EQ(text_of(answer), "Uploaded " + c.path.filename().string());
        const auto sent = device.requests().back();
        EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.content.size())) << c.path;
        EXPECT_TRUE(sent.body == c.content) << c.path;
        {
            // While it is sent, the copy is a private file without a name in
            // the temporary folder; afterwards nothing of it is left.
            std::lock_guard lock(mutex);
            // A copied upload has exactly one open file, with mode 0600 and no links, so it has no
            // name on disk.
            ASSERT_EQ(open_while_sent.size(), c.spooled ? 1u : 0u) << c.path;
            if (c.spooled) {
                EXPECT_EQ(open_while_sent[0].mode, 0600u);
                EXPECT_EQ(open_while_sent[0].links, 0u);
            }
        }
        // Once the answer is given, the copy is closed as well as nameless.
        EXPECT_TRUE(test::files_open_in(home().temp).empty());
        EXPECT_TRUE(names_in(home().temp).empty());
    }
}

TEST_F(FileCommands, TheCopyOfAFileWithoutASizeIsGoneOnEveryFailure)
{
    struct Case {
        std::string what;
        fs::path path;
        std::string text;
        bool sent;
    };
    const fs::path pipe = home().local / "pipe";
    // A refused upload reaches the device. A wrong certificate sends nothing. /dev/zero never
    // ends, so its copy hits the 1 MiB limit before any request.
    const Case cases[] = {
        {"refused", pipe, "Upload failed (507 Insufficient Storage)", true},
        {"wrong certificate", pipe, "error sending request for url (" + origin + "/fs/write?path=%2F&name=pipe)",
         false},
        {"copy too large", "/dev/zero", "File too large (os error 27)", false},
    };
    device.route("POST", "/fs/write", reply(507));
    for (const Case& c : cases) {
        pair("tok-1", c.what == "wrong certificate" ? test::make_test_cert().fingerprint
                                                    : device.certificate().fingerprint);
        std::optional<test::FilledPipe> filled;
        if (c.path == pipe) {
            // Each case gets a fresh FIFO at the same path for its own FilledPipe.
            fs::remove(pipe);
            filled.emplace(pipe, "p", 2 * 1024 * 1024);
        }
        // Counting from here checks only this case's request.
        const auto before = device.requests().size();
        test::Answer answer;
        {
            // The limit is set only for the /dev/zero case and is lifted before the checks.
            std::optional<FileSizeLimit> limit;
            if (c.what == "copy too large") limit.emplace();
            answer = run("fs_upload", {{"host", device_address}, {"remoteDir", "/"}, {"localPath", c.path.string()}});
        }
        EXPECT_EQ(text_of(answer), c.text) << c.what;
        EXPECT_EQ(device.requests().size(), before + (c.sent ? 1 : 0)) << c.what;
        // In every failure case the copy is neither left open nor left named in the temporary
        // folder.
        EXPECT_TRUE(test::files_open_in(home().temp).empty()) << c.what;
        EXPECT_TRUE(names_in(home().temp).empty()) << c.what;
    }
}

TEST_F(FileCommands, UploadOfNoReadableFileSendsNothing)
{
    const std::string folder = home().local.string();
    // Paths with no usable file name give "Bad filename". A missing file or a folder gives the
    // read error with its OS error text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Bad filename"},
        {"/", "Bad filename"},
        {folder + "/..", "Bad filename"},
        {folder + "/missing.txt", "Read " + folder + "/missing.txt: No such file or directory (os error 2)"},
        {folder + "/", "Read " + folder + "/: Is a directory (os error 21)"},
        {folder, "Read " + folder + ": Is a directory (os error 21)"},
    };
    for (const auto& [path, text] : cases) {
        const auto answer =
            run("fs_upload", {{"host", device_address}, {"remoteDir", "/"}, {"localPath", path}});
        EXPECT_EQ(text_of(answer), text) << path;
    }
    // None of these paths led to a connection.
    EXPECT_EQ(device.connections(), 0u);
}

}  // namespace
