// A nodes.json that is a symbolic link (a settings folder kept elsewhere):
// rewrites replace the file at the end of the link, in that file's folder,
// and the link stays.
#include <set>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_test_util.hpp"
#include "support/recording_responder.hpp"
#include "support/temp_home.hpp"

namespace zozide::store {
namespace {

using namespace zozide::store::test;
using zozide::test::read_text;
using zozide::test::TempHome;
using zozide::test::write_text;
namespace fs = std::filesystem;

// Runs the forget command with only a host argument.
zozide::test::Answer run_forget(const std::string& host) { return run_store_command("forget", {{"host", host}}); }

TEST(StoreLinks, LinkedFileIsRewrittenAtItsTargetAndTheLinkStays)
{
    // Two devices; forget removes the second, so a target that held this list ends with only the
    // first.
    const std::string list = R"({"nodes":[["10.0.0.1","t1","one",""],["10.0.0.2","t2","two",""]]})";
    struct Case {
        const char* label;
        std::string link;         // the content of nodes.json's link; {dotfiles} is the folder
        std::string second_link;  // nonempty: the first link leads to this link (in dotfiles), which leads on
        std::string target_text;  // nonempty: the target exists with this text
        std::string target;       // the file at the end, below the home
    };
    // A relative link resolves from the link's own folder: "../../" climbs from the folder of
    // nodes.json to the home root. In the link-to-a-link case, the link "hop" in dotfiles points
    // to "zolt/nodes.json", which resolves inside dotfiles.
    const Case cases[] = {
        {"absolute link", "{dotfiles}/nodes.json", "", list, "dotfiles/nodes.json"},
        {"relative link", "../../dotfiles/nodes.json", "", list, "dotfiles/nodes.json"},
        {"link to a link", "{dotfiles}/hop", "zolt/nodes.json", list, "dotfiles/zolt/nodes.json"},
        {"dangling link", "{dotfiles}/nodes.json", "", "", "dotfiles/nodes.json"},
        {"link to a file that holds no list", "../../dotfiles/nodes.json", "", "not a list", "dotfiles/nodes.json"},
    };
    for (const Case& c : cases) {
        [&] {
            SCOPED_TRACE(c.label);
            TempHome home;
            const fs::path dotfiles = home.root() / "dotfiles";
            const fs::path target = home.root() / c.target;
            // The target's folder is created even for the dangling case, so the rewrite has
            // somewhere to write.
            fs::create_directories(target.parent_path());
            fs::create_directories(home.nodes_file().parent_path());
            if (!c.target_text.empty()) write_text(target, c.target_text);
            // Replaces the first {dotfiles} placeholder (10 characters) with the absolute folder
            // path.
            auto expand = [&](std::string text) {
                if (auto at = text.find("{dotfiles}"); at != std::string::npos)
                    text.replace(at, 10, dotfiles.string());
                return text;
            };
            fs::create_symlink(expand(c.link), home.nodes_file());
            if (!c.second_link.empty()) fs::create_symlink(c.second_link, dotfiles / "hop");
            // A snapshot of the link's folder, used to prove that the rewrite puts nothing beside
            // the link.
            const auto config_before = folder_names(home.nodes_file().parent_path());

            const auto answer = run_forget("10.0.0.2");
            EXPECT_TRUE(answer.ok) << answer.body;

            // The link is still a link, with its text unchanged.
            ASSERT_TRUE(fs::is_symlink(home.nodes_file()));
            EXPECT_EQ(fs::read_symlink(home.nodes_file()), expand(c.link));
            EXPECT_EQ(folder_names(home.nodes_file().parent_path()), config_before) << "nothing new beside the link";
            // symlink_status looks at the target itself, which must now be a regular file; in the
            // dangling case the rewrite created it.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            // Only a target that held the list keeps a device. A dangling or unreadable target
            // reads as empty, and forget writes an empty list there.
            const bool was_list = c.target_text == list;
            const std::vector<Fields> left =
                was_list ? std::vector<Fields>{{"10.0.0.1", "t1", "one", ""}} : std::vector<Fields>{};
            EXPECT_EQ(fields(load_nodes()), left);
            std::set<std::string> expected_names{target.filename()};
            if (!c.target_text.empty() && !was_list) {
                // The file that held no list is kept beside its successor.
                const auto names = folder_names(target.parent_path());
                ASSERT_EQ(names.size(), 2u);
                // The set is sorted, and "nodes.json" sorts before any name that extends it, so
                // the second name is the aside file.
                const std::string aside = *std::next(names.begin());
                EXPECT_TRUE(aside.starts_with("nodes.json.unreadable-")) << aside;
                EXPECT_EQ(read_text(target.parent_path() / aside), c.target_text);
                expected_names.insert(aside);
            }
            // Only the target and any aside file may remain in the folder.
            EXPECT_EQ(folder_names(target.parent_path()), expected_names) << "no temporary file is left";
        }();
    }
}

// Two links pointing at each other cannot be resolved. forget fails with the OS error text and
// changes neither the links nor the folder.
TEST(StoreLinks, LinkLoopIsLeftAsItIs)
{
    TempHome home;
    fs::create_directories(home.nodes_file().parent_path());
    fs::create_symlink("loop-b", home.nodes_file());
    fs::create_symlink("nodes.json", home.nodes_file().parent_path() / "loop-b");
    const auto answer = run_forget("10.0.0.2");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The list of paired devices could not be read, so it was not changed: "
                           "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(fs::read_symlink(home.nodes_file()), "loop-b");
    EXPECT_EQ(folder_names(home.nodes_file().parent_path()), (std::set<std::string>{"loop-b", "nodes.json"}));
}

}  // namespace
}  // namespace zozide::store
