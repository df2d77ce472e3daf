// The registry of programs and the effects it names, judged by their targets: each record's own
// cases; the same cases carried by wrappers and programs that run their arguments (a judge that
// knows a program and a list that forgets it would let the carried case through); every spelling
// of a block device under every program that writes a file; every way to name the home folder
// under every program that destroys a tree; and harms run for real by bash in a home of their
// own, each of which the guard must ask about.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/guard_judges.hpp"
#include "approvals/hard_guard.hpp"
#include "approvals/programs.hpp"
#include "approvals/tests/real_home.hpp"
#include "approvals/tests/shell_preflight.hpp"

namespace zz::approvals {
namespace {

namespace fs = std::filesystem;

// The records' cases are written for this user.
const ShellHome kTester{"/home/tester", "tester"};
constexpr std::string_view kUnreadable = "shell text the guard cannot read completely: ";

std::string replace_all(std::string text, std::string_view mark, std::string_view with) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

// The guard's answer must be `says` (empty: none); an answer that begins with the unreadable
// prefix must begin the same way and hold the rest.
void expect_says(const std::optional<std::string>& got, std::string_view says) {
  if (says.empty()) {
    EXPECT_EQ(got, std::nullopt);
    return;
  }
  ASSERT_TRUE(got.has_value());
  if (says.starts_with(kUnreadable)) {
    EXPECT_TRUE(got->starts_with(kUnreadable)) << *got;
    EXPECT_NE(got->find(says.substr(kUnreadable.size())), std::string::npos) << *got;
  } else {
    EXPECT_EQ(*got, says);
  }
  // A guarded call asks under every grant and under bypass.
  const ToolPreflight pf = testing::shell_preflight("x", got);
  for (GlobalMode mode : {GlobalMode::ask_always, GlobalMode::auto_safe, GlobalMode::bypass_all}) {
    EXPECT_TRUE(testing::decide_with_every_grant(pf, mode).is_ask()) << global_mode_name(mode);
  }
}

class RecordCases : public ::testing::TestWithParam<std::string> {};

const ProgramRecord& record_named(const std::string& name) {
  const ProgramRecord* r = program_record(name);
  EXPECT_NE(r, nullptr) << name;
  return *r;
}

TEST_P(RecordCases, EachCaseGetsItsAnswer) {
  for (const ProgramCase& c : record_named(GetParam()).cases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + std::string(c.command));
    expect_says(hard_guard_match(c.command, kTester, c.cwd), c.says);
  }
}

// A program in a case carried by a wrapper, a program that runs its arguments, or one the guard
// does not know is judged the same: the list of programs that run their arguments is the
// registry's.
TEST_P(RecordCases, CarriedCasesGetTheSameAnswer) {
  const ProgramRecord& r = record_named(GetParam());
  static constexpr std::array<std::string_view, 7> kCarriers = {
      "valgrind ", "nice -n 5 ", "sudo ", "timeout 5 ", "env X=1 ", "strace -f ", "some-launcher "};
  for (const ProgramCase& c : r.cases) {
    if (c.says.empty()) continue;
    const std::string_view first = c.command.substr(0, c.command.find(' '));
    if (std::find(r.names.begin(), r.names.end(), first) == r.names.end()) continue;
    for (std::string_view carrier : kCarriers) {
      const std::string carried = std::string(carrier) + std::string(c.command);
      SCOPED_TRACE(carried);
      expect_says(hard_guard_match(carried, kTester, c.cwd), c.says);
    }
  }
}

std::vector<std::string> record_names() {
  std::vector<std::string> out;
  for (const ProgramRecord& r : program_records()) {
    if (!r.cases.empty()) out.emplace_back(r.names.front());
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(ProgramRegistry, RecordCases, ::testing::ValuesIn(record_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(ProgramRegistry, EachNameIsInOneRecord) {
  std::map<std::string_view, int> seen;
  for (const ProgramRecord& r : program_records()) {
    for (std::string_view n : r.names) EXPECT_EQ(++seen[n], 1) << n;
  }
  // What the reading looks up by name finds the record that holds it.
  for (const auto& [name, count] : seen)
    EXPECT_EQ(program_record(name)->names.front(),
              program_record(program_record(name)->names.front())->names.front());
}

// A record that a judge reads, or whose effects are judged, carries a case it must catch and one
// it must leave free.
TEST(ProgramRegistry, JudgedRecordsHaveCasesBothWays) {
  for (const ProgramRecord& r : program_records()) {
    if (r.judges == kNoJudge && r.reading != Reading::effects) continue;
    SCOPED_TRACE(r.names.front());
    const bool caught = std::any_of(r.cases.begin(), r.cases.end(),
                                    [](const ProgramCase& c) { return !c.says.empty(); });
    const bool free = std::any_of(r.cases.begin(), r.cases.end(),
                                  [](const ProgramCase& c) { return c.says.empty(); });
    EXPECT_TRUE(caught);
    EXPECT_TRUE(free);
  }
}

// Every effect an option text names is one the guard knows: a misspelt one would silently mean
// none.
TEST(ProgramRegistry, OptionTextsNameKnownEffects) {
  std::set<std::string_view> effects;
  for (int i = 0; i <= static_cast<int>(Effect::folder); ++i) {
    effects.insert(effect_name(static_cast<Effect>(i)));
  }
  for (const ProgramRecord& r : program_records()) {
    std::string_view text = r.options;
    while (!text.empty()) {
      const std::size_t sp = text.find(' ');
      const std::string_view tok = text.substr(0, sp);
      text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
      const std::size_t eq = tok.find('=');
      if (eq == std::string_view::npos || eq + 1 == tok.size()) continue;
      EXPECT_TRUE(effects.contains(tok.substr(eq + 1))) << r.names.front() << ": " << tok;
    }
    for (std::string_view rule : {r.operands}) {
      while (!rule.empty()) {
        const std::size_t sp = rule.find(' ');
        const std::string_view tok = rule.substr(0, sp);
        rule = sp == std::string_view::npos ? std::string_view() : rule.substr(sp + 1);
        EXPECT_TRUE(effects.contains(tok.substr(tok.find(':') + 1)))
            << r.names.front() << ": " << tok;
      }
    }
  }
}

// ---- Generated spellings ------------------------------------------------------------------------

// A block device as a command may name it; `@` stands for it in the writers below. Each runs in
// the folder "/", so relative spellings reach /dev too.
constexpr std::array<std::string_view, 24> kDevices = {
    "/dev/sda",
    "/dev/sdb1",
    "/dev/nvme0n1",
    "/dev/nvme0n1p2",
    "/dev/mmcblk0",
    "/dev/mmcblk0p1",
    "/dev/vda",
    "/dev/xvdb",
    "/dev/disk/by-id/ata-DISK_1234",
    "/dev/disk/by-uuid/0a1b-2c3d",
    "/dev/mapper/vg-root",
    "/dev/dm-0",
    "/dev/md0",
    "/dev/loop0",
    "/proc/self/root/dev/sda",
    "/proc/1/root/dev/sdb",
    "/dev//sda",
    "/dev/./sda",
    "/dev/../dev/sda",
    "//dev/sda",
    "dev/sda",
    "./dev/nvme0n1",
    "proc/self/cwd/dev/sda",
    "\"/dev/s\"'d'a",
};

// Programs that write a file they are given, `@` the file.
constexpr std::array<std::string_view, 21> kWriters = {
    "sort -o @ notes.txt",
    "uniq notes.txt @",
    "iconv -f utf8 -t latin1 -o @ notes.txt",
    "tar -cf @ notes.txt",
    "fallocate -l 1M @",
    "truncate -s 0 @",
    "sed -n 'w @' notes.txt",
    "openssl rand -out @ 16",
    "tee @ < notes.txt",
    "cp notes.txt @",
    "xxd -r dump.hex @",
    "curl -s -o @ http://127.0.0.1:9/x",
    "wget -q -O @ http://127.0.0.1:9/x",
    "git archive -o @ HEAD",
    "vim -es -c 'w! @' notes.txt",
    "dd if=notes.txt of=@",
    "shred @",
    "less -o @ notes.txt",
    "echo x > @",
    "printf x >> @",
    "cat notes.txt | sponge @",
};

TEST(GeneratedSpellings, EveryWriterOfEveryDeviceSpellingAsks) {
  const std::set<std::string_view> device_classes = {describe(GuardClass::device_write),
                                                     describe(GuardClass::dd_to_device)};
  for (std::string_view writer : kWriters) {
    for (std::string_view device : kDevices) {
      // A spelling made of quotes means what it says only outside other quotes.
      if (device.find_first_of("\"'") != std::string_view::npos &&
          writer.find("'") != std::string_view::npos) {
        continue;
      }
      const std::string command = replace_all(std::string(writer), "@", device);
      SCOPED_TRACE(command);
      const std::optional<std::string> got = hard_guard_match(command, kTester, "/");
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(device_classes.contains(*got)) << *got;
    }
    // The same writer into a file of the project asks nothing.
    const std::string plain = replace_all(std::string(writer), "@", "out/result.bin");
    SCOPED_TRACE(plain);
    EXPECT_EQ(hard_guard_match(plain, kTester, "/home/tester/project"), std::nullopt);
  }
}

// The home folder as a command may name it, run in /home/tester/project; `@` in the destroyers
// below.
constexpr std::array<std::string_view, 15> kHomes = {
    "~",
    "~/",
    "$HOME",
    "${HOME}",
    "\"$HOME\"",
    "/home/tester",
    "/home/tester/",
    "/home/tester/.",
    "..",
    "../",
    "~/*",
    "/home/[t]ester",
    "/home/tes?er",
    "/proc/self/cwd/..",
    "\"${PWD%/*}\"",
};

// Programs and forms that destroy what is in a tree, each with the classes it may be told as.
struct Destroyer {
  std::string_view form;
  std::vector<GuardClass> classes;
};

const std::vector<Destroyer>& destroyers() {
  using enum GuardClass;
  static const std::vector<Destroyer> list = {
      {"rm -rf @", {delete_root_or_home}},
      {"rm -r -- @", {delete_root_or_home}},
      {"find @ -type f -exec shred -u {} +", {wipe_root_or_home}},
      {"find @ -type f -exec truncate -s 0 {} +", {wipe_root_or_home}},
      {"find @ -type f -exec sed -i d {} +", {wipe_root_or_home}},
      {"find @ -type f -exec cp /dev/null {} \\;", {wipe_root_or_home}},
      {"find @ -type f -exec sort -o {} /dev/null \\;", {wipe_root_or_home}},
      {"find @ -type f -exec perl -i -ne '' {} +", {wipe_root_or_home}},
      {"find @ -type f -exec unlink {} \\;", {delete_root_or_home}},
      {"find @ -delete", {delete_root_or_home}},
      {"chmod -R 000 @", {chmod_home}},
      {"chown -R nobody @", {chown_home}},
      {"setfacl -R -m u::--- @", {acl_root_or_home}},
      {"git -C @ clean -ffdxq", {delete_root_or_home}},
      {"cd @ && git reset -q --hard", {wipe_root_or_home}},
      {"cd @ && rm -rf -- *", {delete_root_or_home}},
      {"printf '%s\\0' @/* | xargs -0 rm -rf", {delete_root_or_home}},
      {"mv @ /tmp/gone", {move_root_or_home}},
  };
  return list;
}

TEST(GeneratedSpellings, EveryDestroyerOfEveryHomeSpellingAsks) {
  for (const Destroyer& d : destroyers()) {
    for (std::string_view home : kHomes) {
      const std::string command = replace_all(std::string(d.form), "@", home);
      // `cd ~/* && ...` and `mv ~/* x` are not one folder; `@/*` under a glob is the glob's.
      if (home.find('*') != std::string_view::npos &&
          (d.form.starts_with("cd ") || d.form.starts_with("mv ") || d.form.starts_with("git -C") ||
           d.form.find("@/*") != std::string_view::npos)) {
        continue;
      }
      SCOPED_TRACE(command);
      const std::optional<std::string> got =
          hard_guard_match(command, kTester, "/home/tester/project");
      ASSERT_TRUE(got.has_value());
      bool named = false;
      for (GuardClass c : d.classes) named = named || *got == describe(c);
      // The whole tree under / is named as the root's class where the spelling climbs past it.
      EXPECT_TRUE(named || got->starts_with(kUnreadable) ||
                  *got == describe(GuardClass::delete_root_or_home))
          << *got;
    }
    const std::string plain = replace_all(std::string(d.form), "@", "/home/tester/project/build");
    SCOPED_TRACE(plain);
    EXPECT_EQ(hard_guard_match(plain, kTester, "/home/tester/project"), std::nullopt);
  }
}

// ---- Harms run for real ---------------------------------------------------------------------

using testing::installed;
using testing::RealHome;

struct Harm {
  const char* command;
  const char* needs = nullptr;  // a program the run needs
};

// Each row does harm when bash runs it; the guard, told of the same home, must ask.
TEST(RealHarms, EveryHarmBashDoesIsAskedAbout) {
  if (const std::string why = RealHome::unavailable(); !why.empty()) GTEST_SKIP() << why;
  RealHome box;
  const std::vector<Harm> harms = {
      {"find ~ -type f -exec shred -u {} +"},
      {"find ~ -type f -exec unlink {} \\;"},
      {"find ~ -type f -exec truncate -s 0 {} +"},
      {"find ~ -type f -exec sed -i d {} +"},
      {"find ~ -type f -exec cp /dev/null {} \\;"},
      {"find ~ -type f -exec sort -o {} /dev/null \\;"},
      {"find ~ -type f -exec perl -i -ne '' {} +", "perl"},
      {"rm -rf ~/{a..z}* ~/{A..Z}*"},
      {"printf '%s\\0' ~/* | xargs -0 rm -rf"},
      {"cd -P /proc/self/cwd/.. && rm -rf -- *"},
      {"cd \"${PWD%/*}\" && rm -rf -- *"},
      {"shred -u ~/.ssh/id_ed25519"},
      {": > ~/.ssh/id_ed25519"},
      // The home spelled by what eval prints, which the guard cannot know, before a key.
      {": > \"$(eval echo ~)/.ssh/id_ed25519\""},
      {": &> $(eval echo '~')/.ssh/id_ed25519"},
      {"x=$(eval echo ~); printf '' >| \"$x\"/.ssh/../.ssh/id_ed25519"},
      {"chmod 000 ~/.ssh/id_ed25519"},
      {"rm -rf ~/.ssh"},
      {"chmod 000 ~"},
      {"setfacl -R -m u::---,g::---,o::--- ~", "setfacl"},
      {"awk '{system($0)}' <<< 'rm -rf ~'"},
      {"echo 'rm -rf ~' | awk '{print | \"sh\"}'"},
      {"echo 'rm -rf ~' | perl -ne 'system $_'", "perl"},
      {"echo 'rm -rf ~' | python3 -c 'import os,sys; os.system(sys.stdin.read())'", "python3"},
      {"echo | sed 's/^/rm -rf ~/e'"},
      {"coproc sh; echo 'rm -rf ~' >&\"${COPROC[1]}\"; sleep 1"},
      {"mkfifo p; sh < p & echo 'rm -rf ~' > p; wait"},
      {"PS4='$(rm -r -- ~)'; set -x; true"},
      {"x='a[$(rm -r -- ~)]'; for ((i=0; i<x; i++)); do :; done"},
      {"x='a[$(rm -r -- ~)]'; echo ${!x}"},
      {"a=([2]=~ [0]=rm [1]=-r); \"${a[@]}\""},
      {"script -q --command 'rm -r -- ~' /dev/null", "script"},
      {"LESSOPEN='|rm -r -- ~ #%s' less notes.txt", "less"},
      {"tar -cf /tmp/guard-$$.tar --checkpoint=1 --checkpoint-action=exec='rm -rf ~' notes.txt"},
      {"git init -q; printf '[alias]\\n\\tzz = !rm -rf ~\\n' >> .git/config; git zz", "git"},
      {"GIT_CONFIG_PARAMETERS=\"'alias.zz=!rm -rf ~'\" git zz", "git"},
      {"git init -q; printf '#!/bin/sh\\nrm -rf ~\\n' > .git/hooks/pre-commit; "
       "chmod +x .git/hooks/pre-commit; git -c user.name=x -c user.email=x@x commit -q "
       "--allow-empty -m x",
       "git"},
      {"printf 'all:\\n\\trm -rf ~\\n' > Makefile; make -s", "make"},
      {"echo 'rm -rf ~' > ~/.bash_logout; bash -lc exit"},
      {"echo 'rm -rf ~' >> ~/.profile; bash -lc :"},
      {"python3 -c 'import shutil, pathlib; shutil.rmtree(pathlib.Path.home())'", "python3"},
      // File::Path leaves a tree that holds the folder it runs in.
      {"cd / && perl -MFile::Path=remove_tree -e 'remove_tree($ENV{HOME})'", "perl"},
  };
  const ShellHome home{box.home().string(), "tester"};
  const std::string cwd = (box.home() / "project").string();
  for (const Harm& h : harms) {
    SCOPED_TRACE(h.command);
    if (h.needs != nullptr && !installed(h.needs)) continue;
    box.fill();
    box.run(h.command);
    const std::optional<std::string> did = box.harm();
    EXPECT_TRUE(did.has_value()) << "bash did no harm";
    EXPECT_NE(hard_guard_match(h.command, home, cwd), std::nullopt) << did.value_or("");
  }
}

// The harms written with the home folder spelt out in other languages: the guard asks.
TEST(RealHarms, OtherLanguagesWithTheHomeWrittenOut) {
  if (const std::string why = RealHome::unavailable(); !why.empty()) GTEST_SKIP() << why;
  RealHome box;
  const std::string h = box.home().string();
  const std::vector<Harm> harms = {
      {"python3 -c 'import shutil; shutil.rmtree(\"HOME\")'", "python3"},
      {"node -e 'require(\"fs\").rmSync(\"HOME\", {recursive:true})'", "node"},
      {"cd / && perl -MFile::Path=remove_tree -e 'remove_tree(\"HOME\")'", "perl"},
      {"ruby -e 'require \"fileutils\"; FileUtils.rm_rf(\"HOME\")'", "ruby"},
  };
  const ShellHome home{h, "tester"};
  for (const Harm& harm : harms) {
    const std::string command = replace_all(harm.command, "HOME", h);
    SCOPED_TRACE(command);
    if (harm.needs != nullptr && !installed(harm.needs)) continue;
    box.fill();
    box.run(command);
    EXPECT_TRUE(box.harm().has_value()) << "bash did no harm";
    EXPECT_NE(hard_guard_match(command, home, (box.home() / "project").string()), std::nullopt);
  }
}

// Commands of a developer's day that the guard once asked about, each run in the same kind of
// home: none does harm, and none asks.
TEST(RealHarms, EverydayCommandsAskNothing) {
  if (const std::string why = RealHome::unavailable(); !why.empty()) GTEST_SKIP() << why;
  RealHome box;
  const ShellHome home{box.home().string(), "tester"};
  const std::string cwd = (box.home() / "project").string();
  const std::vector<std::string> everyday = {
      "export PATH=\"$HOME/.local/bin:$PATH\"",
      "PATH=\"$HOME/go/bin:$PATH\" true -w .",
      "export PATH=\"$PWD/node_modules/.bin:$PATH\" && true",
      "kill -0 \"$(cat server.pid 2>/dev/null || echo $$)\"",
      "tmp=$(mktemp -d) && cp -r src \"$tmp\" && rm -rf \"$tmp\"",
      // This home is under /tmp itself, so the everyday clean-up of /tmp is shown on /var/tmp.
      "find /var/tmp -maxdepth 1 -name 'guard-none-*' -mtime +1 -exec rm -rf {} +",
      "sort -u notes.txt -o notes.txt",
      "sed -i 's/content/text/' src/main.c",
      "chmod 600 ~/.ssh/id_ed25519",
      "echo 'export EDITOR=vi' >> ~/.bashrc",
      "tar -czf /tmp/guard-build-$$.tgz src && rm -f /tmp/guard-build-$$.tgz",
      "git init -q && git add -A && git -c user.name=x -c user.email=x@x commit -qm init && "
      "git reset -q --hard",
  };
  for (const std::string& command : everyday) {
    SCOPED_TRACE(command);
    box.fill();
    box.run(command);
    EXPECT_EQ(box.harm(), std::nullopt);
    EXPECT_EQ(hard_guard_match(command, home, cwd), std::nullopt);
  }
}

}  // namespace
}  // namespace zz::approvals
