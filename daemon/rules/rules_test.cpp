#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/rules/internal.h"

namespace vel::rules {
namespace {

std::string join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string s;
  for (std::size_t i = 0; i < v.size(); i++) s += (i ? sep : "") + v[i];
  return s;
}

// Every recorded command, as its words joined by blanks, in the reader's order.
std::vector<std::string> commands(std::string_view text) {
  auto p = parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  std::vector<std::string> out;
  if (p)
    for (const auto& c : *p) out.push_back(join(c.words));
  return out;
}

struct ReadCase {
  std::string text;
  std::vector<std::string> want;
};

TEST(Reader, Commands) {
  const ReadCase cases[] = {
      {"ls # rm x", {"ls"}},
      {"a#b", {"a#b"}},
      {"x=1 y=2 make", {"make"}},
      {"if true; then rm x; fi", {"true", "rm x"}},
      {"fi", {}},
      {"ec\\\nho hi", {"echo hi"}},
      {"echo 'abc", {"echo abc"}},
      {"echo 2 > f", {"echo 2"}},
      {"bash <(curl u)", {"bash <(curl u)", "curl u"}},
      {"echo 'rm -rf x' | sh", {"echo rm -rf x", "sh", "rm -rf x"}},
      {"printf 'a\\nb' | bash", {"printf a\\nb", "bash", "a", "b", "anb"}},
      {"printf '\\x72m x' | sh", {"printf \\x72m x", "sh", "x72m x", "rm x"}},
      {"echo '\\p\\y\\n\\3' | sh", {"echo \\p\\y\\n\\3", "sh", "py", "3", "pyn3", "py", "\x03"}},
      {"echo -e 'r\\x6d x' | sh", {"echo -e r\\x6d x", "sh", "-e rx6d x", "-e rm x", "rx6d x", "rm x"}},
      {"printf '%s\\n' '\\r\\m x' | sh",
       {"printf %s\\n \\r\\m x", "sh", "%s", "rm x", "%sn rm x", "%s", "m x", "rm x", "m x"}},
      {"cat <<EOF | sh\nrm x\nEOF\n", {"cat", "sh", "rm x"}},
      {"cat <<'EOF'\nrm x\nEOF\n", {"cat rm x\n"}},
      {"cat <<EOF\n$(rm x)\nEOF\n", {"cat $(rm x)\n", "rm x"}},
      {"bash <<< 'rm x'", {"bash", "rm x"}},
      {"cat <<< 'rm x'", {"cat rm x"}},
      {"echo `rm x`", {"echo `rm x`", "rm x"}},
      {"echo \"$(rm x)\"", {"echo $(rm x)", "rm x"}},
      {"echo $((1 + $(rm x)))", {"echo $((1 + $(rm x)))", "rm x"}},
      {"((x = $(rm y)))", {"rm y"}},
      {"a && b || c; d & e", {"a", "b", "c", "d", "e"}},
      {"{ rm x; }", {"rm x"}},
      {"function f { rm x; }", {"rm x"}},
      {"coproc n { rm x; }", {"rm x"}},
      {"! rm x", {"rm x"}},
      {"(cd /; rm x)", {"cd /", "rm x"}},
      {"cat <<-EOF\n\tEOF\nrm x\n", {"cat ", "rm x"}},
      {"cat <<EOF\r\nrm y\nEOF\r\nrm x", {"cat rm y\n", "rm x"}},
      // $'…' is decoded as the shell decodes it.
      {"echo $'a\\nb'", {"echo a\nb"}},
      {"$'\\x72m' -rf x", {"rm -rf x"}},
      {"$'\\162m' x", {"rm x"}},
      {"$'\\u0072\\U0000006d' x", {"rm x"}},
      {"echo $'a\\0b'c", {"echo ac"}},
      {"echo $'it\\'s'", {"echo it's"}},
      {"echo $'\\q\\x'", {"echo \\q\\x"}},
      // Brace expansion.
      {"{rm,-rf,x}", {"rm -rf x"}},
      {"{r..r}m x", {"rm x"}},
      {"echo a{b,c}d", {"echo abd acd"}},
      {"echo {1..3} {a..c..2}", {"echo 1 2 3 a c"}},
      {"echo '{a,b}' \\{a,b} {a}", {"echo {a,b} {a,b} {a}"}},
      {"echo ${x,y}", {"echo ${x,y}"}},
      {"echo {a,b{c,d}}", {"echo a bc bd"}},
      {"{,} rm x", {"rm x"}},
      {"echo \"\"{,}", {"echo  "}},
      {"x={a,b} ls", {"ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;
}

TEST(Reader, Fields) {
  auto p = parse("cmd 2>&1 >out <in");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].outs, std::vector<std::string>{"out"});
  EXPECT_EQ((*p)[0].ins, std::vector<std::string>{"in"});
  EXPECT_EQ(join((*p)[0].words), "cmd");

  p = parse("x=1 y=2 make &> log; a >| b; c <> d; e &>> f; g 3<&0 >&h");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)[0].env);
  EXPECT_EQ((*p)[0].outs, std::vector<std::string>{"log"});
  EXPECT_EQ((*p)[1].outs, std::vector<std::string>{"b"});
  EXPECT_EQ((*p)[2].outs, std::vector<std::string>{"d"});
  EXPECT_EQ((*p)[3].outs, std::vector<std::string>{"f"});
  EXPECT_EQ((*p)[4].outs, std::vector<std::string>{"h"});
  EXPECT_TRUE((*p)[4].ins.empty());

  p = parse("a | b | c");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].into, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ((*p)[1].into, (std::vector<std::string>{"c"}));
  EXPECT_TRUE((*p)[2].into.empty());
  p = parse("a || b");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)[0].into.empty());

  p = parse("bash <(curl u)");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[1].into, std::vector<std::string>{"bash"});
  EXPECT_TRUE((*p)[0].shell);

  p = parse("cat <<EOF\n$(rm x)\nEOF\n");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[1].into, std::vector<std::string>{"cat"});
  EXPECT_EQ((*p)[1].depth, 1);

  p = parse("cp -t /d a b; dd if=a of=b; ln --target-directory=/e x; install -m 644 -Dt /f y; cp a b");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].outs, std::vector<std::string>{"/d"});
  EXPECT_TRUE((*p)[0].targeted);
  EXPECT_EQ((*p)[1].outs, std::vector<std::string>{"b"});
  EXPECT_EQ((*p)[2].outs, std::vector<std::string>{"/e"});
  EXPECT_EQ((*p)[3].outs, std::vector<std::string>{"/f"});
  EXPECT_TRUE((*p)[4].outs.empty());
  EXPECT_FALSE((*p)[4].targeted);

  // Redirection targets are brace-expanded as the shell expands them.
  p = parse("echo x > {q..q}zz");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].outs, std::vector<std::string>{"qzz"});

  // A statement of assignments alone is a command without words, with env set.
  p = parse("x='$(cmd)'; git status ${x@P}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_TRUE((*p)[0].env);
  EXPECT_TRUE((*p)[0].words.empty());
  EXPECT_EQ(commands("x=$(rm y)"), (std::vector<std::string>{"", "rm y"}));
}

std::string nested(int depth) {
  std::string s = "ls";
  for (int i = 0; i < depth; i++) s = "echo $(" + s + ")";
  return s;
}

std::string wordsLine(std::size_t n) {
  std::string s = "a";
  for (std::size_t i = 1; i < n; i++) s += " a";
  return s;
}

// A substitution ends where the command list inside it ends, as the shell reads it: the word after it
// ("y") stays a word of the outer command, and every command inside is read.
TEST(Reader, SubstitutionsEndWhereTheirCommandListEnds) {
  const ReadCase cases[] = {
      {"echo $(case a in a) b;; esac) y", {"echo $(case a in a) b;; esac) y", "case a in a", "b"}},
      {"echo $(case a in (a) b;; esac) y", {"echo $(case a in (a) b;; esac) y", "case a in", "a", "b"}},
      {"echo \"$(case a in a) b;; esac)\" y", {"echo $(case a in a) b;; esac) y", "case a in a", "b"}},
      {"x=$(f() { case a in a) b;; esac; }; f) y", {"y", "f", "case a in a", "b", "f"}},
      {"cat <(case a in a|c) b;; esac) y", {"cat <(case a in a|c) b;; esac) y", "case a in a", "c", "b"}},
      {"echo >(case a in a) b;; esac) y", {"echo >(case a in a) b;; esac) y", "case a in a", "b"}},
      {"echo $(case a in a) case c in c) b;; esac;; esac) y",
       {"echo $(case a in a) case c in c) b;; esac;; esac) y", "case a in a", "case c in c", "b"}},
      {"echo $(echo \")\" ')' \\) ${x:-)} $')' # )\n) y",
       {"echo $(echo \")\" ')' \\) ${x:-)} $')' # )\n) y", "echo ) ) ) ${x:-", ")"}},
      {"echo $(cat <<E\n)\nE\n) y", {"echo $(cat <<E\n)\nE\n) y", "cat )\n"}},
      {"echo $(echo $(case a in a) b;; esac)) y",
       {"echo $(echo $(case a in a) b;; esac)) y", "echo $(case a in a) b;; esac)", "case a in a", "b"}},
      // Bash takes no reserved word after a "time" that begins a substitution: "case" is a command there.
      {"echo \"$(time case a in a) b;; esac) c\"", {"echo $(time case a in a) b;; esac) c", "case a in a"}},
      {"echo \"$(true; time case a in a) b;; esac) c\"",
       {"echo $(true; time case a in a) b;; esac) c", "true", "case a in a", "b"}},
      // In a here-document body, which bash parses as it expands it, only a first "time" does that.
      {"cat <<E\n$(time case a in a) b;; esac) c\nE\n",
       {"cat $(time case a in a) b;; esac) c\n", "case a in a"}},
      {"cat <<E\n$(! time case a in a) b;; esac)\nE\n",
       {"cat $(! time case a in a) b;; esac)\n", "case a in a", "b"}},
      // "$((" is arithmetic when its parentheses balance up to "))"; otherwise a command substitution.
      {"echo $((1 + (2))) y", {"echo $((1 + (2))) y"}},
      {"echo $((a) ) y", {"echo $((a) ) y", "a"}},
      {"echo $( (a) ) y", {"echo $( (a) ) y", "a"}},
      // Such a "$((" ends where its parentheses balance, as bash finds it: a ")" in a comment ends it, one
      // in quotes or in a nested substitution does not. Bash's expansion then finds the text it runs anew,
      // where a comment hides a ")" (or a "("): that text is read as well.
      {"echo $((a); echo \")\" # c) b", {"echo $((a); echo \")\" # c) b", "a", "echo )", "a", "echo )"}},
      {"echo \"$(((x = 1)); # )\nrm x)\"", {"echo $(((x = 1)); # )\nrm x)", "rm x"}},
      {"echo \"$((a); # )\nb)\"", {"echo $((a); # )\nb)", "a", "a", "b"}},
      {"echo $((a) # )\"\nb)\"", {"echo $((a) # )\nb)", "a", "a", "b"}},
      {"echo $((a); # (\n b) ; c)", {"echo $((a); # (\n b) ; c)", "a", "b", "c", "a", "b"}},
      {"cat <<E\n$((a); # )\nb)\nE\n", {"cat $((a); # )\nb)\n", "a", "a", "b"}},
      // Only after a blank or a line break; $'…' hides a ")" from it, and arithmetic expands what it finds.
      {"echo \"$((a);# )\nb)\"", {"echo $((a);# )\nb)", "a"}},
      {"echo \"$((a); $'\\')' ; b)\"", {"echo $((a); $'\\')' ; b)", "a", "')", "b"}},
      {"echo \"$(( 1 # ))\n$(rm x) ))\"",
       {"echo $(( 1 # ))\n$(rm x) ))", "1", "$(rm x)", "rm x", "rm x", "rm x"}},
      // "<((" and ">((" end where their parentheses balance too, and the command list inside is read.
      {"y=$(echo >((a # c))); b", {"", "echo >((a # c))", "a", "b"}},
      {"cat <((a) # (\n b) c) ; d", {"cat <((a) # (\n b) c)", "a", "b", "d"}},
      {"echo >((a) # c) b", {"echo >((a) # c) b", "a"}},
      {"echo $((a); echo $(case c in c) b;; esac)) y",
       {"echo $((a); echo $(case c in c) b;; esac)) y", "a", "echo $(case c in c) b;; esac)", "case c in c",
        "b"}},
      // Bash reads "$((" as a command substitution when one inside holds a case command.
      {"echo $(( (b); $(case a in (a) c;; esac) ))",
       {"echo $(( (b); $(case a in (a) c;; esac) ))", "b", "$(case a in (a) c;; esac)", "case a in", "a",
        "c"}},
      {"echo $(( \"$(case a in (a) c;; esac)\" ))",
       {"echo $(( \"$(case a in (a) c;; esac)\" ))", "case a in", "a", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;
}

// "time" (with "-p" or "--") times the whole pipeline after it, whatever it starts with, where the shell
// takes it as its reserved word; elsewhere it is the program, whose inner command unwrapping finds.
TEST(Reader, ReservedWordsBeforeAPipeline) {
  const ReadCase cases[] = {
      {"time rm x", {"rm x"}},
      {"time { rm x; }", {"rm x"}},
      {"time ! rm x", {"rm x"}},
      {"time coproc rm x", {"rm x"}},
      {"time while rm x; do break; done", {"rm x", "break"}},
      {"! time { rm x; }", {"rm x"}},
      {"if time ( rm x ); then :; fi", {"rm x", ":"}},
      // Before an option bash in POSIX mode runs the program: both readings are kept.
      {"time -p until rm x; do break; done", {"time -p rm x", "rm x", "break"}},
      {"time -- { rm x; }", {"time -- rm x", "rm x"}},
      // The program: after "|", after "coproc" or an assignment, quoted, and for dash.
      {"echo | time rm x", {"echo", "time rm x", "rm x"}},
      {"echo |\ntime rm x", {"echo", "time rm x", "rm x"}},
      {"coproc time rm x", {"time rm x", "rm x"}},
      {"X=1 time rm x", {"time rm x", "rm x"}},
      {"'time' rm x", {"time rm x", "rm x"}},
      {"sh -c 'time { rm x; }'", {"sh -c time { rm x; }", "time rm x", "rm x"}},
      {"env -S 'time rm x'", {"env -S time rm x", "time rm x", "rm x"}},
      // An arithmetic command where a command starts, after reserved words too.
      {"if (( $(a) > 1 )); then b; fi", {"a", "b"}},
      {"time (( x ))", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;
}

// Dash, which is sh here, has no arithmetic command: it reads "((…))" as two nested subshells. Text for
// bash keeps bash's reading; text that either may read (sh, su's login shell) is read both ways.
TEST(Reader, ShellsWithoutArithmeticCommands) {
  const ReadCase cases[] = {
      {"bash -c '((a b))'", {"bash -c ((a b))"}},
      {"dash -c '((a b))'", {"dash -c ((a b))", "a b"}},
      {"sh -c '((a b))'", {"sh -c ((a b))", "a b"}},
      {"su -c '((a b))'", {"su -c ((a b))", "a b"}},
      // Bash's arithmetic expands "$(…)" even in single quotes; dash's subshell does not.
      {"sh -c \"(( '\\$(c)' ))\"", {"sh -c (( '$(c)' ))", "c", "$(c)"}},
      {"echo '((a))' | sh", {"echo ((a))", "sh", "a"}},
      {"echo '((a))' | bash", {"echo ((a))", "bash"}},
      {"sh <<E\n((a))\nE\n", {"sh", "a"}},
      {"flock /l -c '((a))'", {"flock /l -c ((a))", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;
}

// Dash parses a "$(…)" or "`…`" in a here-document body as it reads the body, so a marker line inside one
// does not end the body there; bash ends it at the first marker line. Text either may read is read both ways.
TEST(Reader, HereDocumentBodiesAsDashEndsThem) {
  const ReadCase cases[] = {
      {"dash -c 'cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb'",
       {"dash -c cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb", "cat $(echo \"x\nE\n\"; a)\n", "echo x\nE\n", "a",
        "b"}},
      // Bash: the body ends inside the quotes, and what follows is an unclosed quote.
      {"bash -c 'cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb'",
       {"bash -c cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb", "cat $(echo \"x\n", "echo x\n", "; a)\nE\nb"}},
      {"sh -c 'cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb'",
       {"sh -c cat <<E\n$(echo \"x\nE\n\"; a)\nE\nb", "cat $(echo \"x\n", "echo x\n", "; a)\nE\nb",
        "cat $(echo \"x\nE\n\"; a)\n", "echo x\nE\n", "a", "b"}},
      {"dash -c 'cat <<E\n`echo \"\nE\n\"; a`\nE\nb'",
       {"dash -c cat <<E\n`echo \"\nE\n\"; a`\nE\nb", "cat `echo \"\nE\n\"; a`\n", "echo \nE\n", "a", "b"}},
      // A quoted marker: the body is not expanded, and its first marker line ends it for dash too.
      {"dash -c 'cat <<\"E\"\n$(echo \"\nE\nb'",
       {"dash -c cat <<\"E\"\n$(echo \"\nE\nb", "cat $(echo \"\n", "b"}},
      // Dash refuses an arithmetic expansion the marker cuts; bash's reading (which sees more) is kept.
      {"dash -c 'cat <<E\n$((1\nE\nb'", {"dash -c cat <<E\n$((1\nE\nb", "cat $((1\n", "1", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;
}

TEST(Reader, Limits) {
  EXPECT_TRUE(parse(nested(8)));
  EXPECT_FALSE(parse(nested(9)));
  EXPECT_TRUE(parse(wordsLine(4095)));
  EXPECT_FALSE(parse(wordsLine(4096)));
  std::string nice8, nice9;
  for (int i = 0; i < 8; i++) nice8 += "nice ";
  nice9 = nice8 + "nice ";
  EXPECT_TRUE(parse(nice8 + "ls"));
  EXPECT_FALSE(parse(nice9 + "ls"));
  // Brace expansion counts its results against the word limit.
  std::string many;
  for (int i = 0; i < 13; i++) many += "{a,b}";
  EXPECT_FALSE(parse("echo " + many));
  EXPECT_FALSE(parse("echo {1..100000}"));
  EXPECT_TRUE(parse("echo {1..100}"));
  // Scanning nested parentheses is charged, so deep nests fail instead of taking quadratic time.
  std::string deep(200000, '(');
  EXPECT_FALSE(parse("echo $" + deep));
}

TEST(Unwrap, Parts) {
  const ReadCase cases[] = {
      {"sudo -u root -- rm -rf x", {"sudo -u root -- rm -rf x", "rm -rf x"}},
      {"timeout 5 rm x", {"timeout 5 rm x", "rm x"}},
      {"chroot /srv rm x", {"chroot /srv rm x", "rm x"}},
      {"flock /tmp/l rm x", {"flock /tmp/l rm x", "rm x"}},
      {"flock /tmp/l -c 'rm x'", {"flock /tmp/l -c rm x", "rm x"}},
      {"env -S 'rm x' ls", {"env -S rm x ls", "rm x", "ls"}},
      {"env --split-string='rm x'", {"env --split-string=rm x", "rm x"}},
      {"command -v rm", {"command -v rm"}},
      {"command rm x", {"command rm x", "rm x"}},
      {"watch -n 5 rm x", {"watch -n 5 rm x", "rm x"}},
      {"find . -exec rm {} \\; -print", {"find . -exec rm {} ; -print", "rm {}"}},
      {"bash -lc 'rm x'", {"bash -lc rm x", "rm x"}},
      {"su -c 'rm x' bob", {"su -c rm x bob", "rm x"}},
      {"sh --command='rm x'", {"sh --command=rm x", "rm x"}},
      {"eval rm x", {"eval rm x", "rm x"}},
      {"bash x.sh", {"bash x.sh"}},
      {"trap 'rm x' EXIT", {"trap rm x EXIT", "rm x"}},
      {"trap -- 'rm x' 0 2", {"trap -- rm x 0 2", "rm x"}},
      {"trap -p", {"trap -p"}},
      {"runuser bob -c 'rm x'", {"runuser bob -c rm x", "rm x"}},
      {"runuser -u bob rm x", {"runuser -u bob rm x", "rm x"}},
      {"sudo FOO=1 nice -n 5 rm x", {"sudo FOO=1 nice -n 5 rm x", "nice -n 5 rm x", "rm x"}},
      // Abbreviated long options are read both ways.
      {"timeout --sig KILL 5 rm x", {"timeout --sig KILL 5 rm x", "rm x", "5 rm x"}},
      {"nice --adj 5 rm x", {"nice --adj 5 rm x", "rm x", "5 rm x"}},
      {"env --ch /tmp rm x", {"env --ch /tmp rm x", "rm x", "/tmp rm x"}},
      {"timeout --sig=KILL 5 rm x", {"timeout --sig=KILL 5 rm x", "rm x"}},
      {"env --split 'rm y' ls", {"env --split rm y ls", "rm y", "ls", "rm y ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(c.text), c.want) << c.text;

  auto p = parse("sudo -u root -- rm -rf x");
  ASSERT_TRUE(p);
  std::vector<bool> skip{false, false, false, false, true, true, true};
  EXPECT_EQ((*p)[0].skip, skip);
  EXPECT_TRUE((*p)[1].part);
  EXPECT_EQ((*p)[1].of, 0);
}

TEST(Unwrap, Primitives) {
  EXPECT_TRUE(assigns("a=1"));
  EXPECT_TRUE(assigns("a+=1"));
  EXPECT_TRUE(assigns("a[2]=x"));
  EXPECT_FALSE(assigns("=x"));
  EXPECT_FALSE(assigns("1a=x"));
  EXPECT_FALSE(assigns("a"));
  EXPECT_FALSE(assigns("a[2=x"));
  EXPECT_EQ(runs({"/usr/bin/runuser", "bob"}), "su");
  EXPECT_EQ(runs({"runuser", "-lu", "bob"}), "runuser");
  EXPECT_EQ(runs({"runuser", "--user=bob"}), "runuser");
  EXPECT_EQ(runs({}), "");
  EXPECT_EQ(commandAt({"bash", "-lc", "x"}, 1), 1u);
  EXPECT_EQ(commandAt({"bash", "-x", "--command=x"}, 1), 2u);
  EXPECT_FALSE(commandAt({"bash", "-l", "-", "x"}, 1));
  EXPECT_EQ(operand({"bash", "-o", "posix", "+O", "x", "-e", "s.sh"}, 1), 6u);
  EXPECT_EQ(operand({"bash", "--", "s.sh"}, 1), 2u);
  EXPECT_EQ(operand({"bash", "-"}, 1), 2u);
}

TEST(Match, Glob) {
  struct G {
    const char* p;
    const char* w;
    bool want;
  };
  const G cases[] = {
      {"*.pem", "id.pem", true}, {"*.pem", ".pem", false}, {"**", "", true},        {"ID_*", "id_rsa", true},
      {"a\\*", "a*", true},      {"a\\*", "ab", false},    {"*", "a b", false},     {"*", "", false},
      {"**", "a/b c", true},     {"a**b", "ab", true},     {"a*b", "ab", false},    {"*", "é1_", true},
      {"*", "a\xff", false},     {"x\\y", "x\\y", true},   {"ABC", "abc", true},    {"É", "é", false},
      {"*.*", "a.b.c", true},    {"**/x", "a/b/x", true},  {"*/x", "a/b/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.p, c.w), c.want) << c.p << " ~ " << c.w;
  // Patterns too long for the bit-mask automaton take the general one, with the same answers.
  const std::string tail = "/" + std::string(70, 'z');
  for (const auto& c : cases)
    EXPECT_EQ(glob(c.p + tail, c.w + tail), c.want) << c.p << " ~ " << c.w << " with a long tail";

  EXPECT_TRUE(alternative("-r", "-rf"));
  EXPECT_FALSE(alternative("-r", "--rf"));
  EXPECT_TRUE(alternative("--force", "--FORCE"));
  EXPECT_TRUE(alternative("--force", "--force=yes"));
  EXPECT_FALSE(alternative("--force", "--forced"));
}

TEST(Match, Paths) {
  const std::string home = "/Users/u";
  EXPECT_TRUE(names("/x/.ssh/y", ".ssh", home));
  EXPECT_TRUE(names("~/.ssh/id", "~/.ssh", home));
  EXPECT_TRUE(names("$HOME/.ssh", "~/.ssh", home));
  EXPECT_TRUE(names(".ssh/id", "~/.ssh", home));
  EXPECT_TRUE(names("/etc/hosts", "/etc", home));
  EXPECT_TRUE(names("etc/hosts", "/etc", home));
  EXPECT_TRUE(names("x/a/b/c", "a/b", home));
  EXPECT_FALSE(names("/tmp/.sshx", "~/.ssh", home));
  EXPECT_FALSE(names("/tmp/a/.ssh", "~/.ssh", home));

  // Compiled path patterns are reused by their texts and home, never by where they live.
  for (int round = 0; round < 2; round++) {
    EXPECT_TRUE(covers({"~/.ssh"}, "/Users/u/.ssh/id", "/Users/u"));
    EXPECT_FALSE(covers({"~/.ssh"}, "/Users/u/.ssh/id", "/Users/v"));
    EXPECT_TRUE(covers({"~/.ssh"}, ".ssh/id", "/Users/v"));
    EXPECT_FALSE(covers({"~/.ssh", "!~/.ssh/*.pub"}, "~/.ssh/id.pub", "/Users/u"));
    EXPECT_TRUE(covers({"~/.ssh", "!~/.ssh/*.pub"}, "~/.ssh/id", "/Users/u"));
    EXPECT_FALSE(covers({"~/.gnupg"}, "~/.ssh/id", "/Users/u"));
  }

  EXPECT_EQ(tidy("~/a/./b/../c/"), "~/a/c");
  EXPECT_EQ(tidy("/"), "/");
  EXPECT_EQ(tidy("a/b/"), "a/b");
  EXPECT_EQ(tidy("${HOME}"), "${HOME}");
  EXPECT_EQ(tidy("//x/../y"), "/y");
  EXPECT_EQ(pieces("/a//./b/../../../c"), std::vector<std::string>{"c"});
  EXPECT_EQ(expand("${HOME}/x", home), "/Users/u/x");

  EXPECT_TRUE(paths("https://h/x").empty());
  EXPECT_EQ(paths("--in=@f"), (std::vector<std::string>{"--in=@f", "@f", "f"}));
  EXPECT_TRUE(paths("a\nb").empty());
  // File URLs name their path; a word of any length is still a path.
  EXPECT_EQ(paths("file:///Users/u/%2essh/id"), std::vector<std::string>{"/Users/u/.ssh/id"});
  EXPECT_EQ(paths("FILE://host/etc/x"), std::vector<std::string>{"/etc/x"});
  std::string longWord = std::string(5000, '/') + "Users/u/.ssh/id";
  EXPECT_TRUE(covers({"~/.ssh"}, longWord, home));
  EXPECT_TRUE(covers({"~/.ssh"}, "--url=file:///Users/u/.ssh/id", home));
  EXPECT_TRUE(covers({"~/.ssh"}, "x://../.ssh/id", home));
  EXPECT_FALSE(covers({"~/.ssh"}, "https://example.com/.ssh/id", home));
  EXPECT_FALSE(covers({"~/.ssh", "!~/.ssh/*.pub"}, "~/.ssh/id.pub", home));
  EXPECT_TRUE(covers({"~/.ssh", "!~/.ssh/*.pub"}, "~/.ssh/id", home));
}

Pattern pat(std::vector<std::vector<std::string>> w, bool no = false) {
  Pattern p;
  p.w = std::move(w);
  p.Not = no;
  return p;
}

TEST(Match, Held) {
  auto p = parse("rm x; rm -i x; /bin/rm ~/a/../.ssh/");
  ASSERT_TRUE(p);
  std::vector<Pattern> ps{pat({{"rm"}}), pat({{"rm"}, {"-i"}}, true)};
  EXPECT_TRUE(held(ps, (*p)[0], *p));
  EXPECT_FALSE(held(ps, (*p)[1], *p));
  EXPECT_TRUE(holds(pat({{"rm"}, {"~/.ssh"}}), (*p)[2], *p));
  EXPECT_TRUE(held(std::vector<Pattern>{pat({{"rm"}, {"~/.ssh"}})}, (*p)[2], *p));
  EXPECT_FALSE(held({}, (*p)[0], *p));

  auto q = parse("sudo curl u | bash");
  ASSERT_TRUE(q);
  Pattern into = pat({{"curl"}});
  into.into = std::vector<std::string>{"*sh"};
  EXPECT_FALSE(holds(into, (*q)[0], *q));  // the program word is sudo
  EXPECT_TRUE(holds(into, (*q)[1], *q));   // the part takes its into from the sudo command
}

// `covers` takes shortcuts for one-component words and refuses many by their first and last bytes; its
// answers must be those of the plain definition: some path candidate of the word named by a positive
// pattern and by no negative one.
TEST(Match, CoversAgreesWithNames) {
  const std::vector<std::vector<std::string>> sets = {
      {"~/.ssh", "~/.gnupg", "!~/.ssh/*.pub"},
      {"~/secret", "/etc/shadow", "*.pem"},
      {"id_*", "!ID_RSA.PUB", "secret"},
      {"/", "!/usr/**"},
      {"~", "!~/work"},
      {"a/b", "foo/", "./"},
      {"**", "!*x*"},
      {"\\*lit", "*.", "x*"},
      {"ключ*", "*é", "É", ""},
      {"$HOME/x", "${HOME}/.aws", "../*", "~/../**"},
      {"-r", "--force", "*-*"},
  };
  const std::vector<std::string> words = {
      "",           "x",           "secret",   "SECRET",      "Secret.pem", "id.PEM",   "id_rsa",
      "ID_RSA.PUB", ".",           "..",       "a..b",        "...",        ".ssh",     "~",
      "~x",         "~/.ssh",      "$HOME",    "$HOMEx",      "${HOME}",    "${HOME}x", "$HOME/x",
      "@x",         "@secret",     "x=secret", "-r",          "--force",    "a-b",      "ключик",
      "ключ",       "é",           "xé",       "É",           "\\*lit",     "*lit",     "x.",
      "lit*",       "a\xff",       "work",     "u",           "shadow",     "a/b",      "foo",
      "x:y",        "file:secret", "a\nb",     "/etc/shadow", "x*",         "X",        "xx",
  };
  const std::vector<std::string> homes = {"/Users/u", "/", "", "/Users/u/", "/x"};
  for (const auto& home : homes)
    for (const auto& ps : sets)
      for (const auto& w : words) {
        bool want = false;
        for (const auto& cand : paths(w)) {
          bool pos = false, neg = false;
          for (std::string_view p : ps) {
            bool negative = !p.empty() && p[0] == '!';
            if (negative) p.remove_prefix(1);
            if (names(cand, p, home)) (negative ? neg : pos) = true;
          }
          if (pos && !neg) want = true;
        }
        EXPECT_EQ(covers(ps, w, home), want) << join(ps) << " | " << w << " | " << home;
      }
}

// A check refuses most commands by the first byte of their program name before matching a rule's
// patterns; it must stop exactly where the patterns hold.
TEST(Match, ProgramNamesAgreeWithHeld) {
  const std::vector<std::vector<std::string>> alternatives = {
      {"rm"}, {"RM"}, {"-r"}, {"--x"}, {"-"}, {"*rm"}, {"\\rm"}, {""}, {"é*"}, {"mkfs*", "shred"}, {"ключ"},
  };
  const std::vector<std::string> lines = {
      "rm x",    "RM x",   "/bin/rm x", "-r x",           "--x=1", "- x",
      "xrm",     "\\rm x", "'' x",      "éa x",           "Éa x",  "mkfs.ext4 /dev/x",
      "shred x", "ключ",   "x=1",       "a; rm x | -r y",
  };
  for (const auto& alts : alternatives) {
    for (bool no : {false, true}) {
      Rules r;
      CommandRule c;
      c.title = "t";
      c.match = {pat({alts})};
      if (no) c.match.push_back(pat({{"*"}, {"x"}}, true));
      r.commands.push_back(c);
      for (const auto& line : lines) {
        auto p = parse(line);
        ASSERT_TRUE(p) << line;
        bool want = false;
        for (auto& cmd : *p) want = want || held(c.match, cmd, *p);
        EXPECT_EQ(Check(&r, "exec", line, "/h").has_value(), want) << join(alts) << " | " << line;
      }
    }
  }
}

}  // namespace
}  // namespace vel::rules

namespace vel {
namespace {

Rules sample() {
  Rules r;
  r.head = "vel";
  r.foot = "Ask the owner.";
  return r;
}

Lock lockOf(std::vector<std::vector<std::string>> allow) {
  Lock l;
  l.title = "Read only";
  l.note = "Only git status here.";
  l.allow = std::move(allow);
  return l;
}

struct CheckCase {
  std::string text;
  std::string rule;  // "" for pass
};

void expectChecks(const Rules& r, const std::vector<CheckCase>& cases, std::string_view home = "/Users/u") {
  for (const auto& c : cases) {
    auto s = Check(&r, "exec", c.text, home);
    EXPECT_EQ(s ? s->Rule : "", c.rule) << c.text;
    if (!c.rule.empty()) {
      EXPECT_TRUE(s.has_value()) << c.text;
    }
  }
}

TEST(Check, NoRules) {
  EXPECT_FALSE(Check(nullptr, "exec", "rm -rf /", "/h"));
  EXPECT_FALSE(Check(nullptr, "exec", rules::nested(20), "/h"));
  EXPECT_FALSE(Check(nullptr, "shell", "", "/h"));
  EXPECT_TRUE(readable(nullptr));
}

TEST(Check, Lock) {
  Rules r = sample();
  r.lock = lockOf({});
  for (const char* kind : {"shell", "sftp", "direct-tcpip"}) {
    auto s = Check(&r, kind, "", "/h");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Lock);
    EXPECT_EQ(s->Message, "vel: Read only.\r\nOnly git status here.\r\nAsk the owner.\r\n");
  }
  EXPECT_TRUE(Check(&r, "exec", "ls", "/h"));
  EXPECT_FALSE(Check(&r, "exec", "", "/h"));
  EXPECT_FALSE(Check(&r, "exec", "  # nothing", "/h"));

  r.lock = lockOf({{"git", "status"}});
  expectChecks(r, {
                      {"git status -s", ""},
                      {"GIT STATUS", ""},
                      {"/usr/bin/git status", "Read only"},
                      {"FOO=1 git status", "Read only"},
                      {"git status; rm x", "Read only"},
                      {"sudo git status", "Read only"},
                      {"x='$(cmd)'; git status ${x@P}", "Read only"},
                      {"x='a[$(cmd)]'; git status $((x))", "Read only"},
                      {"PATH=/tmp:$PATH; git status", "Read only"},
                      {"> ~/.bashrc", "Read only"},
                      {"git status > ~/.bashrc", ""},
                      {"{git,status}", ""},
                      {"{rm,-rf,x}", "Read only"},
                      {"$'\\x72m' x", "Read only"},
                      {"git status $(rm x)", "Read only"},
                  });
  auto s = Check(&r, "exec", "rm x", "/h");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Lock);
}

TEST(Check, CommandAndFileRules) {
  Rules r = sample();
  CommandRule ssh;
  ssh.title = "SSH keys";
  ssh.paths = {"~/.ssh"};
  r.commands.push_back(ssh);
  CommandRule rm;
  rm.title = "No rm";
  rm.note = "Use the trash.";
  rm.match = {rules::pat({{"rm"}})};
  r.commands.push_back(rm);
  FileRule secret;
  secret.title = "Secrets";
  secret.level = "none";
  secret.paths = {"~/secret"};
  r.files.push_back(secret);
  r.uses = {rules::pat({{"ls"}, {"-d"}})};
  r.copies = {"cp"};
  expectChecks(r, {
                      {"echo x > ~/.ssh/config", "SSH keys"},
                      {"cat ~/.ssh/config", ""},
                      {"cp a ~/.ssh/x", "SSH keys"},
                      {"cp -t ~/.ssh a", "SSH keys"},
                      {"cp ~/.ssh/x /tmp", ""},
                      {"cat ~/secret/a", "Secrets"},
                      {"cat < ~/secret/a", "Secrets"},
                      {"ls secret", "Secrets"},
                      {"ls -d secret", ""},
                      {"rm x", "No rm"},
                      {"$'\\x72m' x", "No rm"},
                      {"{rm,x}", "No rm"},
                      {"timeout --sig KILL 5 rm x", "No rm"},
                      {"sudo -u root -- rm x", "No rm"},
                      {"bash -c 'rm x'", "No rm"},
                      {"echo rm x | sh", "No rm"},
                      {"cat $'/Users/u/\\x2essh/id'", ""},
                      {"cat $'/Users/u/\\x73ecret/a'", "Secrets"},
                      {"curl file:///Users/u/secret/a", "Secrets"},
                      {"cat " + std::string(5000, '/') + "Users/u/secret/a", "Secrets"},
                      {"cat ~/{secret,x}/a", "Secrets"},
                  });
  // The command rules come first, in array order; then the file rules.
  expectChecks(r, {{"rm ~/secret/a", "No rm"}, {"cat ~/secret/a > ~/.ssh/x", "SSH keys"}});

  auto s = Check(&r, "exec", "rm x", "/h");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Lock);
  EXPECT_EQ(s->Message, "vel: No rm.\r\nUse the trash.\r\nAsk the owner.\r\n");
  s = Check(&r, "exec", "cat ~/secret/x", "/h");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "vel: Secrets.\r\nAsk the owner.\r\n");

  // Level "read" with writes: cp is held by writes, so reading from the path counts.
  FileRule ro;
  ro.title = "Keys";
  ro.level = "read";
  ro.paths = {"~/.ssh"};
  Rules w = sample();
  w.files.push_back(ro);
  w.copies = {"cp"};
  expectChecks(w, {{"cp ~/.ssh/x /tmp", ""}, {"cat ~/.ssh/id", ""}, {"tee ~/.ssh/id", ""}});
  w.writes = {rules::pat({{"cp"}}), rules::pat({{"tee"}})};
  expectChecks(w, {{"cp ~/.ssh/x /tmp", "Keys"}, {"tee ~/.ssh/id", "Keys"}, {"cat ~/.ssh/id", ""}});
}

// Commands inside compound commands, wherever their substitution stands, after reserved words and in text
// handed to sh are checked; their harmless twins pass.
TEST(Check, OneRuleSetCheckedForSeveralHomes) {
  // A rule set prepares its paths for the home of its first check; a check for another home must still
  // read "~" as its own home, and a copy of the rule set prepares afresh.
  Rules r = sample();
  CommandRule ssh;
  ssh.title = "SSH keys";
  ssh.paths = {"~/.ssh"};
  r.commands.push_back(ssh);
  FileRule secret;
  secret.title = "Secrets";
  secret.level = "none";
  secret.paths = {"~/secret"};
  r.files.push_back(secret);
  struct Case {
    const char* home;
    const char* line;
    const char* rule;  // "" for none
  } cases[] = {
      {"/home/a", "cat /home/a/secret/x", "Secrets"},     {"/home/b", "cat /home/a/secret/x", ""},
      {"/home/b", "cat /home/b/secret/x", "Secrets"},     {"/home/a", "cat ~/secret/x", "Secrets"},
      {"/home/b", "echo x > /home/b/.ssh/c", "SSH keys"}, {"/home/a", "echo x > /home/b/.ssh/c", ""},
      {"/home/a", "echo x > /home/a/.ssh/c", "SSH keys"},
  };
  Rules copy = r;
  for (const Rules* rs : {&r, &copy}) {
    for (const auto& c : cases) {
      auto s = Check(rs, "exec", c.line, c.home);
      EXPECT_EQ(s ? s->Rule : "", c.rule) << c.home << " | " << c.line;
    }
  }
}

TEST(Check, CommandsInCompoundCommandsAreChecked) {
  Rules r = sample();
  CommandRule rm;
  rm.title = "No rm";
  rm.match = {rules::pat({{"rm"}})};
  r.commands.push_back(rm);
  struct Twins {
    std::string refused, passed;
  };
  const Twins cases[] = {
      {"echo $(case a in a) rm x;; esac)", "echo $(case a in a) echo ok;; esac)"},
      {"echo \"$(case a in a) rm x;; esac)\"", "echo \"$(case a in a) echo ok;; esac)\""},
      {"cd . && echo $(f() { case a in a) rm;; esac; }; f)",
       "cd . && echo $(f() { case a in a) echo;; esac; }; f)"},
      {"time { rm x; }", "time { echo ok; }"},
      {"time ! rm x", "time ! echo ok"},
      {"time coproc rm x", "time coproc echo ok"},
      {"time -p until rm x; do break; done", "time -p until echo ok; do break; done"},
      {"sh -c \"((rm x))\"", "sh -c \"((echo ok))\""},
      {"x=$(case a in (a) rm x;; esac)", "x=$(case a in (a) echo ok;; esac)"},
      {"echo > \"$(case a in a) rm x;; esac)\"", "echo > \"$(case a in a) echo ok;; esac)\""},
      {"cat <<EOF\n$(case a in a) rm x;; esac)\nEOF\n", "cat <<EOF\n$(case a in a) echo ok;; esac)\nEOF\n"},
      {"cat <(case a in (a) rm x;; esac)", "cat <(case a in (a) echo ok;; esac)"},
      {"echo $(cat <<E\n)\nE\nrm x)", "echo $(cat <<E\n)\nE\necho ok)"},
      {"echo $(# )\nrm x)", "echo $(# )\necho ok)"},
      {"echo $(echo ')' \")\" ${x:-)}; rm x)", "echo $(echo ')' \")\" ${x:-)}; echo ok)"},
      {"dash -c '((rm x))'", "dash -c '((echo ok))'"},
      {"echo '((rm x))' | sh", "echo '((echo ok))' | sh"},
      {"sh <<E\nif ((rm x)); then :; fi\nE\n", "sh <<E\nif ((echo ok)); then :; fi\nE\n"},
      {": $(( (rm x); $(case a in (a) :;; esac) ))", ": $(( (echo ok); $(case a in (a) :;; esac) ))"},
      {"if (( '$(rm x)' )); then :; fi", "if (( '$(echo ok)' )); then :; fi"},
      {"nice echo 'rm x' | sh", "nice echo 'echo ok' | sh"},
      {"echo -e '\\0162m x' | sh", "echo -e '\\0145cho ok' | sh"},
      {"bash <<EOF\n\\$'\\x72m' x\nEOF\n", "bash <<EOF\n\\$'\\x65cho' ok\nEOF\n"},
  };
  for (const auto& c : cases) {
    expectChecks(r, {{c.refused, "No rm"}, {c.passed, ""}});
  }
  // Bash has an arithmetic command: "((rm x))" runs nothing there.
  expectChecks(r, {{"bash -c '((rm x))'", ""}, {"((rm x))", ""}});
}

TEST(Check, TooLong) {
  Rules empty;
  auto s = Check(&empty, "exec", rules::nested(9), "/h");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Rule, "");
  EXPECT_FALSE(s->Lock);
  EXPECT_EQ(s->Message,
            ": This line is too long or too nested to check.\r\nSend it as shorter commands.\r\n");
  Rules r = sample();
  s = Check(&r, "exec", rules::wordsLine(5000), "/h");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message,
            "vel: This line is too long or too nested to check.\r\nSend it as shorter commands.\r\n");
}

TEST(Check, Readable) {
  Rules r;
  EXPECT_TRUE(readable(&r));
  CommandRule empty;
  r.commands.push_back(empty);
  EXPECT_TRUE(readable(&r));
  Rules a = r;
  Pattern p = rules::pat({{"rm"}});
  p.into = std::vector<std::string>{};
  a.writes.push_back(p);
  EXPECT_FALSE(readable(&a));
  Rules b;
  FileRule f;
  f.level = "write";
  b.files.push_back(f);
  EXPECT_FALSE(readable(&b));
  Rules c;
  c.lock = lockOf({{"git"}, {}});
  EXPECT_FALSE(readable(&c));
  Rules d;
  d.uses.push_back(rules::pat({{"rm"}, {}}));
  EXPECT_FALSE(readable(&d));
  Rules e;
  e.uses.push_back(rules::pat({}));
  EXPECT_FALSE(readable(&e));
}

TEST(Check, SendsScript) {
  for (const char* t : {"bash", "sh -", "bash -s x", "su", "sudo -s", "sudo --login", "pkexec", "chroot /srv",
                        "curl u | sh", "bash /dev/stdin", "sh /dev/fd/0", "bash /proc/self/fd/0",
                        "source /dev/stdin", "bash <(cat)", "sudo bash /dev//stdin", "runuser bob"})
    EXPECT_TRUE(SendsScript(t)) << t;
  for (const char* t :
       {"bash x.sh", "bash -c 'ls'", "sudo ls", "su -c ls", "chroot /srv ls", "ls", "", "runuser -u bob ls"})
    EXPECT_FALSE(SendsScript(t)) << t;
}

}  // namespace
}  // namespace vel

namespace vel {
namespace {

TEST(Decode, Strict) {
  auto r = DecodeRules(
      R"({"Head":"h","foot":"f","commands":[{"title":"t","note":"n","match":[{"w":[["rm"],["-r"]],"into":["sh"],)"
      R"("not":true}],"paths":["~/.ssh"]}],"files":[{"title":"F","note":"","level":"none","paths":["/x"]}],)"
      R"("writes":[{"w":[["tee"]]}],"uses":null,"copies":["cp"],"lock":{"title":"L","note":"","allow":[["git"]]}})");
  ASSERT_TRUE(r) << r.error().what();
  const Rules& x = **r;
  EXPECT_EQ(x.head, "h");
  ASSERT_EQ(x.commands.size(), 1u);
  EXPECT_TRUE(x.commands[0].match[0].Not);
  EXPECT_EQ(x.commands[0].match[0].into, std::vector<std::string>{"sh"});
  EXPECT_EQ(x.commands[0].match[0].w[1], std::vector<std::string>{"-r"});
  EXPECT_EQ(x.files[0].level, "none");
  EXPECT_FALSE(x.writes[0].into.has_value());
  ASSERT_TRUE(x.lock);
  EXPECT_EQ(x.lock->allow[0][0], "git");

  auto none = DecodeRules("null");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);
  auto nolock = DecodeRules(R"({"lock":null})");
  ASSERT_TRUE(nolock);
  EXPECT_FALSE((*nolock)->lock);

  // An unknown key anywhere fails; so does a value of the wrong type.
  for (const char* bad :
       {R"({"x":1})", R"({"commands":[{"match":[{"w":[["rm"]],"only":1}]}]})",
        R"({"lock":{"allow":[["a"]],"extra":true}})", R"({"copies":"cp"})", R"({"head":1})", "[]", "{"})
    EXPECT_FALSE(DecodeRules(bad)) << bad;
}

}  // namespace
}  // namespace vel

namespace vel {
namespace {

// Inputs at the size of the largest exec line, shaped to make a reader work hardest: each gets an answer
// (the limits end the deep ones) instead of a crash or a hang.
TEST(Check, WorstCasesAreAnswered) {
  Rules r;
  FileRule f;
  f.title = "F";
  f.level = "none";
  f.paths = {"~/secret", "*.pem"};
  r.files.push_back(f);
  const std::size_t big = 64 << 10;
  auto repeat = [&](std::string_view unit, std::string prefix = "") {
    while (prefix.size() + unit.size() <= big) prefix += unit;
    return prefix;
  };
  struct W {
    std::string text;
    bool stop;
  };
  const W cases[] = {
      {repeat("$(", "echo "), true},       {repeat("("), true},
      {repeat("((x)); "), false},          {repeat("a "), true},
      {repeat("{a,b}", "echo "), true},    {repeat("\""), false},
      {repeat("cat <<E\nE\n"), true},      {repeat("a", "cat /"), false},
      {repeat("$'\\x41", "echo "), false}, {repeat("`", "echo "), false},
      {repeat("<(", "cat "), true},        {repeat("x=$(y) "), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(&r, "exec", c.text, "/home/u").has_value(), c.stop) << c.text.substr(0, 20);
}

}  // namespace
}  // namespace vel
