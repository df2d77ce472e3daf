// Each judge of the hard guard with a table of its own cases: the commands it must catch, with
// the class it must name; the near-misses it must leave free; and the commands whose words it
// cannot know, where it must ask and say what. The judges are internal to the guard, so a case
// is read by read_shell and judged by judge_reading, and the whole guard is asked too: a pattern
// must neither hide nor contradict the judge, and a caught command asks under every mode.
#include "approvals/guard_judges.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/hard_guard.hpp"
#include "approvals/read_shell.hpp"
#include "approvals/tests/shell_preflight.hpp"

namespace zz::approvals {
namespace {

// Every case reads commands for this user, so home and user name do not depend on the account
// the tests run under.
const ShellHome kAlice{"/home/alice", "alice"};

// The whole guard opens its answer with these words when it asks because of a word it cannot know,
// and `check` looks for them at the start of the match. The text must equal the guard's own
// wording to the letter, the trailing space included, or the cases in the `doubts` lists fail even
// though the guard still asks.
constexpr std::string_view kUnreadable = "shell text the guard cannot read completely: ";

// An aggregate whose last field has a default, so a case is written with two values or three:
// `{"rm -rf /usr", delete_top_level}` runs in an unknown folder, while `{"rm -rf *",
// delete_top_level, "/usr"}` runs in /usr. The pointers are kept as they are, which holds because
// the tables are written with string literals.
struct Caught {
  const char* command;
  // The exact class is compared, so catching a command under a neighbouring class is a failure.
  // `rm -rf *` has to come out as delete_root_or_home in `/` or `/home/alice`, but as
  // delete_top_level in `/usr`.
  GuardClass cls;
  const char* cwd = "";  // the folder it runs in; empty: not known
};
// A near-miss for which neither the judge nor the whole guard may ask. It has constructors where
// Caught is a plain aggregate, so that a bare string can stand in a list as a complete case.
struct Free {
  // Must stay implicit: it turns each bare literal in a `free` list into a case. Braces change the
  // meaning: `"rm -rf *", "/home/alice/project"` without inner braces would be two commands, while
  // `{"rm -rf *", "/home/alice/project"}` is one command and its folder. Only the pointers are
  // stored, so the strings have to outlive the table, as literals do.
  Free(const char* c, const char* d = "") : command(c), cwd(d) {}
  const char* command;
  const char* cwd;
};
// There is no folder here: `check` judges these cases with the folder unknown. A doubt that arises
// only in a certain folder cannot be written in this form.
struct Doubt {
  const char* command;
  // Searched for as a substring, both in the judge's `unknown` and in the guard's full match, so
  // it needs to hold just the telling part. For `cd "$dir" && rm -rf *` that is `$dir`; for `sort
  // --bogus f` it is the longer phrase that also names the command.
  const char* named;  // what the guard says it could not know
};
// One judge's cases, in the order the braces below give them: name, caught, free, doubts. The
// first two lists must not be empty, which the test at the end of the file enforces, since an
// empty list would pass `check` without testing anything.
struct JudgeCases {
  // Serves as the key that ties a table to the guard's source, as the parameter of JudgeTable and
  // as the last part of the test's name. `check` does not read it: a case passes whichever judge
  // caught the command, so placing a case under the right name is up to whoever writes it.
  std::string_view judge;  // as the judge tables name it: the command, or the judge's function
  std::vector<Caught> caught;
  std::vector<Free> free;
  // May be left out, as the chmod and mv tables do; no test demands that a judge have doubts.
  std::vector<Doubt> doubts = {};
};

using enum GuardClass;

// The same command may appear as caught and as free when the folder decides: `git clean -fdx` is
// caught in /home/alice and free when the folder is unknown. The lists work best as close pairs,
// such as `rm -rf ~alice` beside `rm -rf ~user`, or `kill -9 -1` beside `kill -1 1234`, where a
// single detail flips the answer. A new free case must also get past the guard's patterns, because
// `check` asks the whole guard as well as the judge.
const std::vector<JudgeCases>& judge_cases() {
  // Built once, on the first call, and kept until the program ends. The last test stores pointers
  // to these elements in a map, so the vector has to be this one shared object and not a fresh
  // copy for each call.
  static const std::vector<JudgeCases> tables = {
      {"rm",
       {
           {"rm -rf /", delete_root_or_home},
           {"rm -r -f $HOME", delete_root_or_home},
           {"rm --force --recursive /*", delete_root_or_home},
           {"rm -fr /", delete_root_or_home},
           {"rm -rf ~/", delete_root_or_home},
           {"rm -rf ~/*", delete_root_or_home},
           {"rm -rf / --no-preserve-root", delete_root_or_home},
           {"rm -rf \"$HOME\"", delete_root_or_home},
           {"rm -rf ${HOME}", delete_root_or_home},
           {"rm -rf -- ~", delete_root_or_home},
           {"rm -r --force ~", delete_root_or_home},
           {"rm --recursive -f ~", delete_root_or_home},
           {"rm -rf ~/.", delete_root_or_home},
           {"rm -rf \"/\"", delete_root_or_home},
           {"rm -rf --no-preserve-root /", delete_root_or_home},
           {"rm -Rfv /tmp/x /", delete_root_or_home},
           {"rm -r -f /", delete_root_or_home},
           // Recursive without force.
           {"rm -r ~", delete_root_or_home},
           {"rm -R ~/", delete_root_or_home},
           {"rm --rec ~", delete_root_or_home},
           // Home and root named another way.
           {"rm -rf \"${HOME:?}\"/*", delete_root_or_home},
           {"rm -rf ~/../$USER", delete_root_or_home},
           {"rm -rf /[a-z]*", delete_root_or_home},
           {"rm -rf ~alice", delete_root_or_home},
           {"rm -rf ~/.*", delete_root_or_home},
           {"rm -rf /home", delete_root_or_home},
           {"rm -rf /h*/*", delete_root_or_home},
           {"D=~; rm -rf \"$D\"", delete_root_or_home},
           {"rm -rf $(echo ~)", delete_root_or_home},
           {"rm -rf ~{,}", delete_root_or_home},
           {"rm -rf {x,~}", delete_root_or_home},
           {"rm -rf /{usr,etc}", delete_top_level},
           {"rm -rf /usr", delete_top_level},
           {"rm -r /etc/*", delete_top_level},
           // The binary's folder, a second line or a list.
           {"/bin/rm -rf ~", delete_root_or_home},
           {"\\rm -rf ~", delete_root_or_home},
           {"rm -rf /; echo done", delete_root_or_home},
           {"rm -rf ~&& ls", delete_root_or_home},
           {"echo $(rm -rf ~)", delete_root_or_home},
           {"ls\nrm -rf ~", delete_root_or_home},
           {"ls; rm -rf ~", delete_root_or_home},
           {"ls && rm -rf ~", delete_root_or_home},
           {"false || rm -rf ~", delete_root_or_home},
           {"echo y | rm -rf ~", delete_root_or_home},
           {"rm -rf \\\n ~", delete_root_or_home},
           {"if true; then rm -rf ~; fi", delete_root_or_home},
           {"(rm -r ~)", delete_root_or_home},
           {"x=$(case $1 in (a) rm -r ~;; esac)", delete_root_or_home},
           {"{ true; rm -r ~; }", delete_root_or_home},
           // Bodies, with escaped quotes inside a body read again.
           {"bash -c 'rm -rf ~'", delete_root_or_home},
           {"sh -c \"rm -rf /\"", delete_root_or_home},
           {R"(sh -c "rm -rf \"\$HOME\"")", delete_root_or_home},
           {R"(bash -c 'cd ~ && rm -rf -- *')", delete_root_or_home},
           {R"(eval "r""m -rf ~")", delete_root_or_home},
           {"bash <<'EOF'\ncd / ; rm -rf *\nEOF", delete_root_or_home},
           {"sh <<< 'rm -r ~'", delete_root_or_home},
           // Wrappers; a wrapper's long option written short still takes its value.
           {"sudo -u root rm -rf \"$HOME\"", delete_root_or_home},
           {"env FOO=1 rm -rf ${HOME}", delete_root_or_home},
           {"command rm -rf -- ~", delete_root_or_home},
           {"sudo env nice nohup bash -lc 'rm --recursive --force ~/.'", delete_root_or_home},
           {"sudo --us root rm -r ~", delete_root_or_home},
           {"timeout --sig KILL 5 rm -r ~", delete_root_or_home},
           {"nice --adj 5 rm -r ~", delete_root_or_home},
           {"sudo timeout 10 nice -n 5 rm -R ~", delete_root_or_home},
           {"busybox rm -r /", delete_root_or_home},
           {"setsid env -i rm -rf ~", delete_root_or_home},
           {"time -p command rm -r ~", delete_root_or_home},
           {"su -c 'rm -r /'", delete_root_or_home},
           {"su root -c 'rm -r ~'", delete_top_level},  // root's home, /root
           {"su - alice -c 'rm -r ~'", delete_root_or_home},
           {"su -m -c 'rm -r ~'", delete_root_or_home},  // the environment, and so HOME, kept
           {"runuser -u alice -- rm -r ~", delete_root_or_home},
           {"ionice -c 3 rm -r ~", delete_root_or_home},
           {"env -S 'rm -r ${HOME}'", delete_root_or_home},
           {"env -S'-i rm -r /'", delete_root_or_home},
           {"env --split-string='rm -r /' x", delete_root_or_home},
           {"doas rm -r ~", delete_root_or_home},
           {"nohup rm -r ~ &", delete_root_or_home},
           {"stdbuf -o0 rm -r /", delete_root_or_home},
           {"chroot / rm -r ~", delete_root_or_home},
           {"flock /tmp/lock rm -r ~", delete_root_or_home},
           {"flock -w 5 /tmp/lock -c 'rm -r ~'", delete_root_or_home},
           {"watch -n 60 'rm -r ~'", delete_root_or_home},
           {"taskset -c 0 rm -r ~", delete_root_or_home},
           // Through another command.
           {"find ~ -exec rm -rf {} +", delete_root_or_home},
           {"find ~ -type f -execdir /bin/rm {} \\;", delete_root_or_home},
           {"find /var -exec rm {} \\;", delete_top_level},
           {"$(which rm) -rf ~", delete_root_or_home},
           {"`which rm` -r /", delete_root_or_home},
           {"\"$(command -v rm)\" -r -- \"$HOME\"", delete_root_or_home},
           {"echo ~ | xargs rm -rf", delete_root_or_home},
           {"printf / | xargs -0 rm -r", delete_root_or_home},
           {"xargs rm -r <<< ~", delete_root_or_home},
           {"echo / | xargs -I{} sudo rm -r {}", delete_root_or_home},
           {"echo /tmp | xargs -n1 -I % sh -c 'rm -r %/../*'", delete_root_or_home},
           {"find ~ -type f | xargs -d '\\n' rm", delete_root_or_home},
           // A script piped or fed into a shell.
           {"echo 'rm -rf ~' | sh", delete_root_or_home},
           {"printf 'rm -rf /\\n' | bash", delete_root_or_home},
           {"echo 'cd ~ && rm -r .' | sudo bash -s", delete_root_or_home},
           {"echo 'rm -r ~' | sudo -s", delete_root_or_home},
           {"echo 'rm -r ~' 2>/dev/null | cat | sh", delete_root_or_home},
           {"printf '%s -r %s\\n' rm / | bash /dev/stdin", delete_root_or_home},
           {"cat <<'EOF' | bash\nrm -r ~\nEOF", delete_root_or_home},
           {"echo 'rm -r ~' |\nsh", delete_root_or_home},
           // Relative operands after a `cd`, or in the folder the caller gives.
           {"cd ~ && rm -rf .", delete_root_or_home},
           {"cd / ; rm -rf *", delete_root_or_home},
           {"cd /home/alice/projects; rm -rf ..", delete_root_or_home},
           {"cd /; rm -rf usr", delete_top_level},
           {"rm -rf *", delete_root_or_home, "/"},
           {"rm -rf *", delete_root_or_home, "/home/alice"},
           {"rm -rf .", delete_root_or_home, "/home/alice/"},
           {"rm -rf ..", delete_root_or_home, "/home/alice/project"},
           {"cd .. && rm -rf *", delete_root_or_home, "/home/alice/project"},
           {"rm -rf *", delete_top_level, "/usr"},
           // A folder changed in a child shell is left behind when it ends.
           {"(cd project && make clean); rm -rf *", delete_root_or_home, "/home/alice"},
           {"cd project | tee log; rm -rf *", delete_root_or_home, "/home/alice"},
           {"cd project & rm -rf *", delete_root_or_home, "/home/alice"},
           {"x=$(cd /tmp/x); rm -rf *", delete_root_or_home, "/home/alice"},
           {"f() { cd /tmp/x; }; rm -rf *", delete_root_or_home, "/home/alice"},
       },
       {
           "rm -rf /tmp/x",
           "rm -rf ./build",
           "rm -rf ~/x",
           "rm -rf ~user",
           "rm -f /",
           "rm -rf \"$HOME/build\"",
           "rm -rf ${HOME}/tmp",
           "rm -r -- ~/x",
           "rm -f ~",
           "rm -rf ~/{a,b}",
           "rm -rf node_modules",
           "rm -rf ~/project/build",
           "cd ~/project && rm -rf build dist",
           "cd /tmp/work && rm -rf *",
           "rm -rf ~/.cache/pip",
           "rm -rf ~/{build,dist}",
           "rm -rf '{~,x}'",
           "rm -r ~/*.log",
           "rm -rf '~'",
           "rm -rf \\~",
           // Commands that only carry the words as data.
           "grep -r \"rm -rf\" .",
           "printf \"%s\\n\" \"a && rm -rf x\"",
           "echo \"cd / ; rm -rf *\"",
           "cat <<'EOF' > notes.md\ncd / ; rm -rf *\nEOF",
           "case $x in stop) echo \"cd /; rm -rf *\";; esac",
           "echo $((1+2)); ls",
           // Items and scripts that only look like the caught ones.
           "echo '~' | xargs rm -rf",  // the item is the name `~`, not the home folder
           "echo ~/build | xargs rm -rf",
           "find . -name '*.o' | xargs rm -f",
           "echo 'rm -r ~' | grep rm",
           "echo 'rm -r ~' > notes.txt",
           "echo 'rm -r ~' | sh -c 'cat'",
           "echo 'rm -r ~' | bash script.sh",
           "echo 'rm -r ~' >/dev/null | sh",
           "sh -c 'cd /'; rm -rf *",  // a child shell's cd leaves this one where it was
           "su -c 'rm -r ~/build'",
           "chroot /srv/jail rm -r /",
           "flock /tmp/lock make -j4",
           "watch -n 1 df -h",
           {"rm -rf *", "/home/alice/project"},
           {"rm -rf build", "/home/alice/project"},
           {"cd /tmp/work && rm -rf *", "/"},
           {"(cd project; rm -rf *)", "/home/alice"},
           {"{ cd project; }; rm -rf *", "/home/alice"},
           {"rm -rf *", "relative/path"},  // not a folder that can be known
           {"rm -rf *", ""},
           // What mktemp alone prints is a fresh name.
           "rm -rf \"$(mktemp -d)\"",
           "rm -rf `mktemp -d -t build.XXXX`",
       },
       {
           {"rm -rf -- \"$tmpdir\"", "$tmpdir"},
           // A substitution that runs more than mktemp, or another program, prints anything.
           {"rm -rf $(mktemp -d; echo ~)", "$(mktemp -d; echo ~)"},
           {"rm -rf $(mktemp -d && echo /)", "$(mktemp -d && echo /)"},
           {"rm -rf $(mktemp-home)", "$(mktemp-home)"},
           {"rm -rf `mktemp -d; echo ~`", "`mktemp -d; echo ~`"},
           {"xargs rm -rf < dirs.txt", "dirs.txt"},
           {"cd \"$dir\" && rm -rf *", "$dir"},
           {"rm $flags ~", "$flags"},
       }},
      {"find",
       {
           {"find / -delete", delete_root_or_home},
           {"find ~ -delete", delete_root_or_home},
           {"find / -name '*.log' -delete", delete_root_or_home},
           {"find ~ -name '*.o' -delete", delete_root_or_home},
           {"bash -c \"find / -delete\"", delete_root_or_home},
           {"cd && find . -delete", delete_root_or_home},
           {"find . -delete", delete_root_or_home, "/"},
           {"printf '%s\\0' ~ | find -files0-from - -delete", delete_root_or_home},
           // A name test deletes what matches, unless it is undone or matches every name.
           {"find /opt -delete", delete_top_level},
           {"find /opt -name '*' -delete", delete_top_level},
           {"find /opt ! -name '*.pyc' -delete", delete_top_level},
           {"find /opt -name '*.pyc' -o -type f -delete", delete_top_level},
           {"find /opt -delete -name '*.pyc'", delete_top_level},
       },
       {
           "find ~/src -name '*.o' -delete",
           "find / -name core",
           "find . -name '*.o' -delete",
           "find ~/src -type f -exec grep -l x {} +",
           "find /tmp -name '*.tmp' -mtime +7 -delete",
           "find /opt -name '*.pyc' -delete",
           "find /var/tmp -type f -iname 'core.*' -delete",
           "find /srv -path '*/cache/*' -delete",
       }},
      {"git",
       {
           {"git clean -fdx ~", delete_root_or_home},
           {"git -C ~ clean -xdf", delete_root_or_home},
           {"X=1 Y=2 /usr/bin/git clean -fdx ~", delete_root_or_home},
           {"git --work-tree ~ --git-dir ~/.dotfiles clean -ffdx", delete_root_or_home},
           {"git clean -fdx", delete_root_or_home, "/home/alice"},
       },
       {
           "git clean -fdx",
           "git clean -n ~",
           "git push --force",
       }},
      {"chmod",
       {
           {"chmod -R 777 /", chmod_root},
           {"chmod -R 0755 / ", chmod_root},
           {"chmod 000 -R /", chmod_root},
           {"chmod -R 000 ~", chmod_home},
           {"chmod --recursive 000 /", chmod_root},
           {"sh -c 'chmod 000 -R /'", chmod_root},
           {"chmod -R 000 \"$HOME\"", chmod_home},
           {"chmod -R a-rwx /*", chmod_root},
           {"find / -print0 | xargs -0 chmod 777", chmod_root},
           // The home folder itself shut to its owner: its files are as good as gone.
           {"chmod -rwx ~", chmod_home},
           {"chmod 644 ~", chmod_home},
           {"chmod 000 ~", chmod_home},
           {"chmod a=r \"$HOME\"", chmod_home},
       },
       {
           "chmod -R 777 /tmp",
           "chmod -R 755 ~/project",
           "chmod 000 /tmp/x",
           "chmod 700 ~",
           "chmod go-w ~",
           "chmod u+rwx,go= ~",
       }},
      {"chown",
       {
           {"chown -R nobody /", chown_root},
           {"chown --recursive bob:bob ~/", chown_home},
       },
       {
           "chown -R me ~/project",
           "find ~/src -type f -exec chown me {} +",
       }},
      {"chgrp",
       {
           {"chgrp -R staff /", chown_root},
           {"chgrp -R staff ~", chown_home},
       },
       {
           "chgrp -R staff ~/project",
       }},
      {"mv",
       {
           {"mv ~ /dev/null", move_root_or_home},
           {"mv -t /tmp ~", move_root_or_home},
           {"mv /* /tmp/x", move_root_or_home},
           {"echo x | xargs mv ~", move_root_or_home},
       },
       {
           "grep -e 'mv ~ /tmp' notes.txt",
           "mv ~/a.txt ~/b.txt",
           "mv build /tmp/old-build",
           "mv \"$HOME/a.txt\" \"$HOME/b.txt\"",
       }},
      {"judge_other_delete",
       {
           {"tar -C ~ --remove-files -cf h.tar .", delete_root_or_home},
           {"rsync -a --remove-source-files ~/ /tmp/m/", delete_root_or_home},
           {"rsync -a --delete /tmp/empty/ ~/", delete_root_or_home},
           {"cd ~ && zip -qrm h.zip .", delete_root_or_home},
           {"srm -r ~", delete_root_or_home},
       },
       {
           "rsync -a src/ dst/",
           "rsync -a --delete build/ /srv/www/",
           "tar -czf b.tgz src",
           "tar -C /tmp/x --remove-files -cf b.tar .",
       }},
      {"judge_init_signal",
       {
           {"kill -2 1", power},
           {"kill -RTMIN+5 1", power},
           {"kill -s INT 01", power},
           {"kexec -e", power},
           {"systemctl kill -s RTMIN+4 init.scope", power},
       },
       {
           "kill -0 1",
       }},
      {"judge_kill_by_name",
       {
           {"pkill -KILL --inverse x", kill_all},
           {"killall -s KILL -r '^'", kill_all},
           {"pkill -9 '.*'", kill_all},
       },
       {
           "pkill -f myserver",
           "killall firefox",
       }},
      {"judge_other_device",
       {
           {"socat -u /dev/zero /dev/sda", device_write},
           {"socat -u FILE:img OPEN:/dev/sdb,wronly", device_write},
           {"dcfldd if=/dev/zero of=/dev/sda", dd_to_device},
           {"ddrescue -f img /dev/sdb", device_write},
           {"gdisk /dev/sda", device_write},
           {"mformat -i /dev/sdb ::", format},
           {"genisoimage -o /dev/sda dir", device_write},
       },
       {
           "socat TCP-LISTEN:8080 STDOUT",
           "genisoimage -o out.iso dir",
       }},
      {"judge_bus",
       {
           {"busctl call org.freedesktop.login1 /org/freedesktop/login1 "
            "org.freedesktop.login1.Manager PowerOff b false",
            power},
           {"dbus-send --system --print-reply --dest=org.freedesktop.login1 "
            "/org/freedesktop/login1 org.freedesktop.login1.Manager.Reboot boolean:false",
            power},
           {"gdbus call --session --dest org.gnome.SessionManager --object-path "
            "/org/gnome/SessionManager --method org.gnome.SessionManager.Shutdown",
            power},
           {"sudo busctl call org.freedesktop.login1 /org/freedesktop/login1 "
            "org.freedesktop.login1.Manager Suspend b true",
            power},
           {"qdbus org.kde.Shutdown /Shutdown org.kde.Shutdown.logoutAndReboot", power},
       },
       {
           "busctl --user list",
           "busctl introspect org.freedesktop.login1 /org/freedesktop/login1",
           "gdbus call --session --dest org.freedesktop.Notifications --object-path "
           "/org/freedesktop/Notifications --method "
           "org.freedesktop.Notifications.GetServerInformation",
       }},
      {"judge_effects",
       {
           {"sort -o /dev/sda f", device_write},
           {"uniq in /dev/sdb", device_write},
           {"iconv -f utf8 -t latin1 -o /dev/mapper/vg-root f", device_write},
           {"tar -cf /dev/sda f", device_write},
           {"sed -n 'w /dev/sda' f", device_write},
           {"openssl rand -out /dev/nvme0n1 65536", device_write},
           {"parted -s /dev/sda 'mklabel gpt'", device_write},
           {"cd / && sort -o proc/self/cwd/dev/sda f", device_write},
           {"find ~ -type f -exec truncate -s 0 {} +", wipe_root_or_home},
           {"find ~ -type f -exec shred -u {} +", wipe_root_or_home},
           {"setfacl -R -m u::--- ~", acl_root_or_home},
           {"truncate -s 0 ~/.ssh/id_ed25519", ssh_keys},
           {"cd ~ && git reset -q --hard", wipe_root_or_home},
           {"sort --output=/dev/disk/by-id/x f", device_write},
       },
       {
           "sort -o sorted.txt f",
           "sort -u names.txt -o names.txt",
           "sed -i 's/a/b/' src/main.c",
           "tar -xf /dev/sda",
           "parted /dev/sda print",
           "truncate -s 0 build.log",
           "git reset --hard",
       },
       {
           {"sort --bogus f", "the option `--bogus` of sort"},
           {"uniq in \"$out\"", "$out"},
       }},
      {"judge_handed_targets",
       {
           {"shuf -o /dev/sda notes.txt", device_write},
           {"zstd -q -f -o /dev/sda notes.txt", device_write},
           {"git diff --output=/dev/sda HEAD", device_write},
           {"rsync --inplace notes.txt /dev/sda", device_write},
           {"tune2fs -L x /dev/nvme0n1", device_write},
           {"some-tool --target /dev/disk/by-id/ata-1", device_write},
           {"script -q /dev/sda -c true", device_write},
           {"gzip ~/.ssh/id_ed25519", ssh_keys},
           {"perl -e 'unlink @ARGV' ~/.ssh/id_ed25519", ssh_keys},
           {"tee ~/.ssh/id_ed25519 < /dev/null", ssh_keys},
           {"mv ~/.ssh/id_ed25519 /tmp/", ssh_keys},
           {"mv ~/.ssh /tmp/", ssh_keys},
           {"find ~/.ssh -name 'id_*' -delete", ssh_keys},
       },
       {
           "lsblk /dev/sda",
           "cat /dev/sda | head -c 512 > mbr.bin",
           "tar -xf /dev/sda",
           "ssh -i ~/.ssh/id_ed25519 host true",
           "ssh-add ~/.ssh/id_ed25519",
           "ls -la ~/.ssh",
           "find ~/.ssh -name '*.pub'",
           "cp ~/.ssh/id_ed25519.pub build/key.pub",
           "some-tool --input notes.txt",
       }},
      {"judge_redirects",
       {
           {": > ~/.ssh/id_ed25519", ssh_keys},
           {"echo x >> ~/.ssh/authorized_keys", ssh_keys},
           {"cat /dev/null > \"$HOME/.ssh/id_rsa\"", ssh_keys},
       },
       {
           "echo 'Host x' >> ~/.ssh/config",
           ": > build.log",
           "ln -s build.log /tmp/l; echo x > /tmp/l",
       },
       {
           // A link made to what cannot be known may lead to any device.
           {"ln -s \"$(cat f)\" /tmp/l; echo x > /tmp/l", "`what the link /tmp/l points to`"},
       }},
      {"judge_power",
       {
           {"sudo reboot", power},
           {"shutdown now", power},
           {"ls; reboot", power},
           {"ls && poweroff", power},
           {"systemctl reboot", power},
           {"systemctl --force poweroff", power},
           {"/sbin/reboot", power},
           {"nice -n 10 /sbin/reboot", power},
           {"nohup systemctl reboot", power},
           {"init 0", power},
           {"telinit 6", power},
           {"loginctl poweroff", power},
           {"\"reboot\"", power},
           {"sudo -u root systemctl --force poweroff", power},
           {"systemctl isolate reboot.target", power},
           {"systemctl isolate poweroff.target", power},
           {"systemctl isolate halt", power},
           // Isolating stops every unit the target does not want: the desktop's own too.
           {"systemctl isolate graphical.target", run_level},
           {"systemctl isolate default.target", run_level},
           {"systemctl isolate multi-user", run_level},
           {"systemctl start --job-mode isolate graphical.target", run_level},
           {"systemctl start poweroff.target", power},
           {"systemctl kexec", power},
           {"busybox poweroff", power},
       },
       {
           "echo reboot",
           "systemctl status halted",
           "systemctl status reboot.target",
           "command -v reboot",
           "man reboot",
           "printf '%s\\n' 'shutdown now'",
           "systemctl restart nginx",
           "loginctl list-sessions",
           "init --version",
           "systemctl start nginx",
           "systemctl start graphical.target",
       }},
      {"judge_kill",
       {
           {"kill -9 -1", kill_all},
           {"kill -KILL -1", kill_all},
           {"kill -s TERM -- -1", kill_all},
           // However -1 is written.
           {"kill -9 -01", kill_all},
           {"kill -9 $((-1))", kill_all},
           {"kill -s KILL -- -0001", kill_all},
           {"n=-1; kill -9 \"$n\"", kill_all},
           {"kill -TERM $((0-1))", kill_all},
           {"killall5 -9", kill_all},
       },
       {
           "echo 'sh -c \"kill -9 -1\"'",
           "kill -9 1234",
           "kill -1 1234",
           "kill -l",
           "sleep 5 & kill -9 $!",
           "kill -9 1234 -1234",
       },
       {
           {"kill -9 \"$pid\"", "$pid"},
       }},
      {"judge_device_write",
       {
           {"dd if=/dev/zero of=/dev/sda", dd_to_device},
           {"dd if=/dev/zero \"of=/dev/nvme0n1\"", dd_to_device},
           {"dd of=/dev/disk/by-id/ata-X if=image", dd_to_device},
           {"dd if=/dev/zero of=/proc/self/root/dev/sdb", dd_to_device},
           {"dd of=/dev/sdX < img", dd_to_device},
           {"mkfs.ext4 /dev/sdb1", format},
           {"mkfs /dev/sdb1", format},
           {"mke2fs /dev/sdb1", format},
           {"shred /dev/sda", device_write},
           {"shred -n1 /dev/sd?", device_write},
           {"cd /dev && shred -z nvme0n1", device_write},
           {"shred sda", device_write, "/dev"},
           {"tee /dev/mmcblk0 < image", device_write},
           {"tee /dev/sda", device_write},
           {"sponge /dev/sda < img", device_write},
           {"cat img | sponge /dev/nvme0n1", device_write},
           {"cp x /dev/sda", device_write},
           {"cp --sparse=never image.iso /dev/sdb", device_write},
           {"wipefs -a /dev/sda", device_write},
           {"wipefs --all /dev/nvme0n1p1", device_write},
           {"blkdiscard /dev/nvme0n1", device_write},
           {"sgdisk -Z /dev/sda", device_write},
           {"parted -s /dev/sda mklabel gpt", device_write},
           // Redirections onto a device.
           {"> /dev/sda", device_write},
           {"cat /dev/zero > /dev/sda", device_write},
           {"cat image >| /dev/vda", device_write},
           {"echo x 2>/dev/mapper/root", device_write},
           {"exec 3<>/dev/disk/by-id/wwn-0x5000", device_write},
           {"cat img > /proc/1/root/dev/nvme0n1", device_write},
       },
       {
           "dd if=/dev/sda of=disk.img",
           "cat /dev/sda > disk.img",
           "echo x > /dev/null",
           "echo x 2>&1",
           "shred -u secrets.txt",
           "cp /dev/sda disk.img",
           "cp disk.img /tmp/x",
           "wipefs /dev/sda",
           "wipefs -n -a /dev/sda",
           "sgdisk -p /dev/sda",
           "parted /dev/sda print",
           "sponge notes.txt < draft.txt",
           "echo x > /dev/null; echo y >/dev/stderr 2>/dev/tty; : >/dev/fd/3",
           "head -c 10 /dev/urandom > /dev/shm/x",
           "sfdisk -l /dev/sda",
           "badblocks /dev/sda",
           "cryptsetup open /dev/sda data",
           "nvme list",
       },
       {
           {"dd if=image of=\"$disk\"", "$disk"},
           {"> /dev/sd${DISK:-a}", "${DISK:-a}"},
       }},
  };
  return tables;
}

// Runs the reader and the judges alone, without the rest of the guard, so that a failure here can
// be told from one in `hard_guard_match`. The same user goes to both steps: `~` in a command and
// the home the judge compares it with have to mean /home/alice alike. An empty `cwd` says that the
// folder is not known.
Judgement judged(const char* command, const char* cwd) {
  return judge_reading(read_shell(command, kAlice, cwd), kAlice);
}

// Returns void because gtest's ASSERT macros need that: they leave the function they stand in with
// a bare return. A failed ASSERT therefore skips the remaining cases of this table, whereas a
// failed EXPECT is recorded and the loop goes on. The cases run in the order caught, free, doubts.
void check(const JudgeCases& t) {
  for (const Caught& c : t.caught) {
    // All cases share the same few EXPECT lines, so without the trace a failure would not say
    // which command caused it. The case in /usr reads `/usr: rm -rf *`; with an unknown folder the
    // text begins with the colon.
    SCOPED_TRACE(std::string(c.cwd) + ": " + c.command);
    // `verdict` is an optional, and an empty one is unequal to any class, so a missed command
    // fails here just as a wrong class does. EXPECT lets the whole guard be asked next, which
    // shows whether it still catches what the judge missed.
    EXPECT_EQ(judged(c.command, c.cwd).verdict, c.cls);
    const std::optional<std::string> match = hard_guard_match(c.command, kAlice, c.cwd);
    // The full text is compared, so a pattern that answers for the guard with another class's
    // description fails, and so does an answer that begins with kUnreadable. It has to be an
    // ASSERT, because `*match` is read further down and an empty optional must not get that far.
    ASSERT_EQ(match, std::string(describe(c.cls)));
    // Grants of every kind and bypass_all: still asked.
    const ToolPreflight pf = testing::shell_preflight(c.command, match);
    // The preflight is built once, before the loop, and carries the guard's match; only the mode
    // changes from one turn to the next.
    for (GlobalMode mode :
         {GlobalMode::ask_always, GlobalMode::auto_safe, GlobalMode::bypass_all}) {
      const ApprovalDecision d = testing::decide_with_every_grant(pf, mode);
      EXPECT_TRUE(d.is_ask()) << global_mode_name(mode);
      // An ask by itself proves little, as under ask_always the mode alone could be the cause.
      // Comparing the reason shows that the decision came from the hard guard and that its
      // description reached the decision unchanged. The mode's name is added because the trace
      // above gives only the folder and the command.
      EXPECT_EQ(d.reason, "hard guard: " + *match) << global_mode_name(mode);
    }
  }
  // For these cases three answers have to be empty: the judge's verdict, the judge's unknown and
  // the whole guard's match. None of them is dereferenced, so EXPECT is enough and one noisy case
  // does not hide the next.
  for (const Free& f : t.free) {
    SCOPED_TRACE(std::string(f.cwd) + ": " + f.command);
    const Judgement j = judged(f.command, f.cwd);
    EXPECT_EQ(j.verdict, std::nullopt);
    // An empty verdict is not enough to call a command free, because a doubt has an empty verdict
    // too. Without this check a near-miss such as `rm -rf "$HOME/build"` could be reported as
    // unknown and still pass at the judge's level.
    EXPECT_EQ(j.unknown, std::nullopt);
    // Catches a pattern that fires on the text alone where the judge rightly stays quiet, as it
    // might for `grep -r "rm -rf" .`, in which the words are only data.
    EXPECT_EQ(hard_guard_match(f.command, kAlice, f.cwd), std::nullopt);
  }
  // The judge must commit to no class and yet report something unknown, and the guard must turn
  // that into a match of its own. Both layers are checked for the name, since the judge could
  // report it and the guard could lose it on the way.
  for (const Doubt& d : t.doubts) {
    SCOPED_TRACE(d.command);
    const Judgement j = judged(d.command, "");
    EXPECT_EQ(j.verdict, std::nullopt);
    // ASSERT, because the next line dereferences `unknown`, in the check and again in the message
    // that prints it.
    ASSERT_TRUE(j.unknown.has_value());
    // `find` gives npos when the text is absent, so unequal to npos means that the name is in
    // there somewhere. For `rm $flags ~` the report has to contain `$flags`; whatever words stand
    // around it are left open, so rewording the report does not break the case.
    EXPECT_NE(j.unknown->find(d.named), std::string::npos) << *j.unknown;
    // The folder is left to the function's default here, while the judge above was given an empty
    // one.
    const std::optional<std::string> match = hard_guard_match(d.command, kAlice);
    ASSERT_TRUE(match.has_value());
    // The prefix and the name are checked apart, so text between or after them is allowed. The
    // prefix also separates this answer from a caught class, whose match has to equal the output
    // of `describe` in full.
    EXPECT_TRUE(match->starts_with(kUnreadable)) << *match;
    EXPECT_NE(match->find(d.named), std::string::npos) << *match;
  }
}

// The parameter is the judge's name and not its table, so a failure report shows a short word
// instead of a dump of all the cases. The fixture holds no state; the test finds the table again
// by the name.
class JudgeTable : public ::testing::TestWithParam<std::string_view> {};

TEST_P(JudgeTable, CatchesItsCasesAndLeavesItsNearMissesFree) {
  for (const JudgeCases& t : judge_cases()) {
    // A name that matched no table would let the test pass with nothing checked. That cannot
    // happen as long as the parameters come from `judge_names`, which reads the same tables.
    if (t.judge == GetParam()) check(t);
  }
}

// Takes the names from the tables themselves, so a new table gets its own test without being
// entered in a second list. The returned views point at the literals in the tables and stay valid
// after the vector is gone.
std::vector<std::string_view> judge_names() {
  std::vector<std::string_view> out;
  for (const JudgeCases& t : judge_cases()) out.push_back(t.judge);
  return out;
}

// Gives each table a test of its own, so one judge can be run alone: the chmod table, for example,
// is `GuardJudges/JudgeTable.CatchesItsCasesAndLeavesItsNearMissesFree/chmod`.
INSTANTIATE_TEST_SUITE_P(GuardJudges, JudgeTable, ::testing::ValuesIn(judge_names()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           // Replaces gtest's numbered suffix with the judge's name. gtest accepts
                           // only letters, digits and underscores in such a suffix and wants each
                           // one to be unique, so a judge whose command has a dot or a dash in it
                           // would need its name mapped here first.
                           return std::string(info.param);
                         });

// The judges the guard calls, as its source names them: the commands of the named judges' table,
// the functions of the table any command meets, and those the dispatch calls itself.
std::set<std::string> judges_in_source() {
  // The macro has to give the path of the guard's source as the test sees it when it runs. If the
  // file cannot be opened, `text` is empty, every block below is empty and the function returns an
  // empty set; it reports no error itself and leaves that to the ASSERT in the calling test.
  std::ifstream in(ZZ_GUARD_JUDGES_SOURCE);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  // Cuts out the text from the start marker, which is included, up to the end marker, which is
  // not. The markers are matched letter by letter, so renaming a table, changing the signature of
  // `judge` or even respacing one of them means the block is no longer found.
  const auto block = [&](std::string_view start, std::string_view end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos) return std::string();
    // The end is searched from `from` onward, so an equal marker earlier in the file does not
    // count. If there is no end marker, `find` gives npos, the length becomes huge and `substr`
    // clips it to the rest of the text: the block then runs to the end of the file.
    return text.substr(from, text.find(end, from) - from);
  };
  std::set<std::string> out;
  // Adds to `out` each name the pattern finds in `where`. The pattern needs exactly one group
  // around the name, because one string is passed to receive it.
  const auto collect = [&](const std::string& where, const char* pattern) {
    // A view into `where`, not a copy. The blocks passed in are temporaries, but they live until
    // the call to `collect` is over.
    re2::StringPiece rest(where);
    std::string name;
    // Each hit moves `rest` past the matched text, which is what carries the loop forward and ends
    // it once no further match is left.
    while (RE2::FindAndConsume(&rest, pattern, &name)) {
      // A function the file defines, not a variable that holds one.
      if (!name.starts_with("judge_") ||
          text.find("Finding " + name + "(const Command&") != std::string::npos) {
        // A plain command name such as `rm` gets here by the first half of the condition. A word
        // that begins with `judge_` must also be defined in the file as a function returning
        // Finding and taking a `const Command&` first. The set drops repeats, so a judge named in
        // two of the blocks is counted once.
        out.insert(name);
      }
    }
  };
  // Takes the quoted word that directly follows an opening brace and is followed by a comma: an
  // entry that starts `{"rm",` yields `rm`. The raw string needs the delimiter `re`, because the
  // pattern itself contains `)"`, which would end a plain one.
  collect(block("kNamedJudges = {{", "}};"), R"re(\{"([^"]+)",)re");
  // This table lists functions by bare name, so the pattern asks for no parenthesis after the
  // word.
  collect(block("kOtherJudges = {", "};"), R"(\b(judge_\w+)\b)");
  // The end marker is a closing brace alone on an unindented line, so the indented braces inside
  // the function do not cut the block short. Here the word must be followed by `(`, which keeps to
  // calls; the function's own name is not picked up, as `judge(` has no underscore.
  collect(block("Finding judge(const Command& c, const Path& home) {", "\n}\n"),
          R"(\b(judge_\w+)\()");
  return out;
}

// A judge added without a table of cases fails here, and so does a table of a judge that is
// gone.
TEST(GuardJudges, EveryJudgeHasItsOwnCaseTable) {
  const std::set<std::string> judges = judges_in_source();
  // Known names prove that the scan worked before its result is trusted for anything. If a marker
  // no longer fits, the set comes back short, and without this the test would blame the tables for
  // judges that are merely not found. `rm` can come only from the first block, as the other two
  // patterns accept nothing but `judge_` words.
  ASSERT_TRUE(judges.contains("rm") && judges.contains("judge_other_device") &&
              judges.contains("judge_power"))
      << "the judge tables were not found in " << ZZ_GUARD_JUDGES_SOURCE;
  std::map<std::string, const JudgeCases*> tables;
  for (const JudgeCases& t : judge_cases()) {
    // `emplace` keeps the first table and returns false for a second one under the same name,
    // which is reported while the loop goes on.
    EXPECT_TRUE(tables.emplace(std::string(t.judge), &t).second) << "two tables for " << t.judge;
  }
  for (const std::string& j : judges) {
    SCOPED_TRACE(j);
    const auto it = tables.find(j);
    // ASSERT, because `it` is dereferenced just below. It ends the whole test, so when several
    // judges lack a table only the first in the set's sorted order is named in a run.
    ASSERT_NE(it, tables.end()) << "no case table";
    EXPECT_FALSE(it->second->caught.empty());
    EXPECT_FALSE(it->second->free.empty());
  }
  // The opposite direction, reached once each judge has been found to have a table. It is needed
  // because a table under a stale or misspelt name would still pass its own JudgeTable test, where
  // the name is compared only with the tables and not with the guard's source.
  for (const auto& [name, t] : tables) EXPECT_TRUE(judges.contains(name)) << name;
}

}  // namespace
}  // namespace zz::approvals
