// The store under failing file operations (injected behind the platform's
// file interface): a file that cannot be read just now is never replaced, a
// rewrite that fails at any step leaves the old file or the new one in place,
// and the inline commands answer once even when something throws.
#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "platform/file_faults.hpp"
#include "platform/io_error.hpp"
#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;
using platform::FileFaults;
using platform::FileOp;
using zozide::test::AnswerBox;
using zozide::test::make_call;
using zozide::test::read_text;
using zozide::test::TempHome;
using zozide::test::write_text;

zozide::test::Answer run(const char* name, nlohmann::json arguments)
{
    return run_store_command(name, std::move(arguments));
}

const std::vector<Fields> two_devices = {{"10.0.0.1", "t1", "one", ""}, {"10.0.0.2", "t2", "two", ""}};
const std::string both_listed = R"([{"host":"10.0.0.1","node_name":"one","fingerprint":""},)"
                                R"({"host":"10.0.0.2","node_name":"two","fingerprint":""}])";

void save_two_devices() { ASSERT_TRUE(save({node("10.0.0.1", "t1", "one", ""), node("10.0.0.2", "t2", "two", "")})); }

// A passing failure to open or read the file: list_nodes answers the empty
// list for that moment, forget fails with the I/O error text and leaves the
// file as it was, and once the cause is gone every device is there again.
TEST(StoreFaults, FileThatCannotBeReadNowIsLeftAsItIs)
{
    struct Case {
        FileOp op;
        int err;
    };
    const Case cases[] = {
        {FileOp::open_read, EMFILE}, {FileOp::open_read, ENFILE}, {FileOp::open_read, EACCES},
        {FileOp::open_read, ENOMEM}, {FileOp::stat, EIO},         {FileOp::read, EIO},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(platform::io_error_text(c.err));
            TempHome home;
            save_two_devices();
            const std::string before = read_text(home.nodes_file());
            zozide::test::Answer listed, forgot;
            {
                FileFaults faults;
                faults.fail_every(c.op, c.err);
                listed = run("list_nodes", nlohmann::json::object());
                forgot = run("forget", {{"host", "10.0.0.2"}});
            }
            EXPECT_TRUE(listed.ok);
            EXPECT_EQ(listed.body, "[]");
            EXPECT_FALSE(forgot.ok);
            EXPECT_EQ(forgot.body, "The list of paired devices could not be read, so it was not changed: " +
                                       platform::io_error_text(c.err));
            EXPECT_EQ(read_text(home.nodes_file()), before);
            EXPECT_EQ(folder_names(home.nodes_file().parent_path()), std::set<std::string>{"nodes.json"});
            EXPECT_EQ(run("list_nodes", nlohmann::json::object()).body, both_listed);
            EXPECT_EQ(fields(load_nodes()), two_devices);
        }();
    }
}

// A rewrite whose file operations fail from the nth on (one of them, or that
// one and every later one, undo steps included), for every n: the folder
// always holds nodes.json, which is the old file or holds the new list, and
// the old bytes are never lost.
TEST(StoreFaults, RewriteFailingAtAnyStepKeepsOldOrNewFile)
{
    struct Case {
        const char* label;
        bool old_is_list;   // else: a file that holds no list, set aside by the rewrite
        bool every_later;   // every operation after the first failed one fails too
        bool no_swap;       // a file system without the atomic swap
    };
    const Case cases[] = {
        {"a list, one step fails", true, false, false},
        {"a list, every step from there fails", true, true, false},
        {"no list, one step fails", false, false, false},
        {"no list, every step from there fails", false, true, false},
        {"no list without the atomic swap, one step fails", false, false, true},
    };
    for (const Case& c : cases) {
        bool completed = false;
        for (unsigned step = 1; step < 100 && !completed; ++step) {
            [&] {
                SCOPED_TRACE(std::string(c.label) + ", step " + std::to_string(step));
                TempHome home;
                const auto folder = home.nodes_file().parent_path();
                if (c.old_is_list) save_two_devices();
                else write_text(home.nodes_file(), "{\"nodes\": [ not a list");
                const std::string old = read_text(home.nodes_file());
                const std::vector<Fields> next =
                    c.old_is_list ? std::vector<Fields>{two_devices[0]} : std::vector<Fields>{};

                zozide::test::Answer answer;
                {
                    FileFaults faults;
                    if (c.no_swap) faults.fail_every(FileOp::exchange, EINVAL);
                    faults.fail_from(step, EIO, c.every_later);
                    answer = run("forget", {{"host", "10.0.0.2"}});
                    completed = step > faults.operations();
                }
                ASSERT_TRUE(std::filesystem::exists(home.nodes_file()));
                const std::string now = read_text(home.nodes_file());
                if (now != old) {
                    EXPECT_EQ(fields(load_nodes()), next);
                }
                if (answer.ok) {
                    EXPECT_NE(now, old);
                }
                if (!answer.ok && c.old_is_list) {
                    EXPECT_EQ(now, old);
                }
                std::set<std::string> kept;
                for (const auto& name : folder_names(folder))
                    if (read_text(folder / name) == old) kept.insert(name);
                if (!answer.ok || !c.old_is_list) {
                    EXPECT_FALSE(kept.empty()) << "the old file is lost";
                }
                if (!c.old_is_list && answer.ok) {
                    ASSERT_EQ(kept.size(), 1u);
                    EXPECT_TRUE(kept.begin()->starts_with("nodes.json.unreadable-")) << *kept.begin();
                }
            }();
        }
        EXPECT_TRUE(completed) << c.label << ": the rewrite never got through";
    }
}

// An exception inside list_nodes or forget is answered, once, as a failure;
// the store lock is free afterwards.
TEST(StoreFaults, InlineCommandsAnswerAnExceptionOnce)
{
    TempHome home;
    save_two_devices();
    for (const char* name : {"list_nodes", "forget"}) {
        [&] {
            SCOPED_TRACE(name);
            AnswerBox box;
            {
                FileFaults faults;
                faults.throw_on(FileOp::open_read);
                CommandCall call = make_call(name, {{"host", "10.0.0.2"}}, box);
                if (call.name == "forget") forget(std::move(call));
                else list_nodes(std::move(call));
            }
            auto answer = box.peek();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->count, 1);
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->body, "internal error: injected fault");
        }();
    }
    EXPECT_EQ(run("list_nodes", nlohmann::json::object()).body, both_listed);
}

}  // namespace
}  // namespace zozide::store
