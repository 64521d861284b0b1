// The daemon's command line: defaults, every option, and what is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.hpp"
#include "temp_dir.hpp"

namespace {

using vekdor::sshd_watch::parsed_options;

// Runs parse_options over `args` as if they followed the program's name.
parsed_options parse(const std::vector<std::string>& args) {
  // Owns the text that argv points into. It is complete before the first pointer is taken and must
  // stay unresized until parse_options returns, because growing it could move the strings.
  std::vector<std::string> words{"sentrel_sshd_watch"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // Taken by reference so that data() points into words. A copy would die at the end of each turn
  // and leave argv with a dangling pointer.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // Closes the array with a null pointer, as main receives it. The count passed below leaves it
  // out: for {"--limit", "9"} argc is 3 and argv[3] is null.
  argv.push_back(nullptr);
  return vekdor::sshd_watch::parse_options(static_cast<int>(words.size()), argv.data(), "");
}

TEST(Options, DefaultsWithoutArguments) {
  const parsed_options parsed = parse({});
  // An assertion rather than an expectation, because the lines below dereference the optional. A
  // refused parse stops here and prints its error.
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->registry.ban_minutes, 60u);
  EXPECT_EQ(parsed.options->registry.fail_minutes, 10u);
  EXPECT_EQ(parsed.options->registry.fail_limit, 5u);
  EXPECT_EQ(parsed.options->registry.db_path, "sentrel.db");
  EXPECT_TRUE(parsed.options->whitelist.empty());
  EXPECT_FALSE(parsed.options->help);
}

TEST(Options, ReadsEveryOption) {
  // Mixes the two spellings of a value, the next word and "=value", and repeats --whitelist, whose
  // values must add up in the order given. --help comes last to show that it is recorded beside
  // the other options and does not replace them.
  const parsed_options parsed =
      parse({"--ban-minutes", "4294967295", "--window-minutes=0", "--limit", "4294967295",
             "--store", "bans.db", "--whitelist", "192.0.2.1", "--whitelist=::ffff:192.0.2.2",
             "--whitelist", "2001:db8::1", "--help"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  // 4294967295 is 2^32 - 1, the largest value accepted here. One more is refused in
  // RefusesWrongArgumentsSayingWhich.
  EXPECT_EQ(parsed.options->registry.ban_minutes, 4294967295u);
  // Zero is a valid window, whereas --repeat-factor refuses it.
  EXPECT_EQ(parsed.options->registry.fail_minutes, 0u);
  EXPECT_EQ(parsed.options->registry.fail_limit, 4294967295u);
  EXPECT_EQ(parsed.options->registry.db_path, "bans.db");
  // A mapped address is whitelisted as the IPv4 address the parser reports.
  EXPECT_EQ(parsed.options->whitelist,
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_TRUE(parsed.options->help);
}

TEST(Options, ReadsTheAdminControls) {
  const parsed_options parsed = parse({"--repeat-factor",
                                       "4",
                                       "--max-ban-minutes=10080",
                                       "--mode",
                                       "aggressive",
                                       "--count-publickey",
                                       "--keep-failures-on-login",
                                       "--whitelist",
                                       "2001:0DB8::10",
                                       "--whitelist",
                                       "192.0.2.0/24",
                                       "--whitelist",
                                       "2001:DB8::/32",
                                       "--log-file",
                                       "auth.log",
                                       "--metrics-file",
                                       "m.prom",
                                       "--control-socket",
                                       "s.sock",
                                       "--firewall",
                                       "nftables",
                                       "--nft-table",
                                       "guard_1",
                                       "--cut-connections",
                                       "no",
                                       "--ipv6-prefix-length",
                                       "64",
                                       "--ipv4-prefix-length=24",
                                       "--prefix-min-addresses",
                                       "3"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  // Refers into parsed, which lives to the end of the test.
  const auto& o = *parsed.options;
  EXPECT_EQ(o.registry.repeat_factor, 4u);
  EXPECT_EQ(o.registry.max_ban_minutes, 10080u);
  EXPECT_EQ(o.detect.mode, vekdor::sshd_watch::detection_mode::aggressive);
  // --count-publickey and --keep-failures-on-login are bare flags whose presence means true, while
  // --cut-connections takes a yes or no.
  EXPECT_TRUE(o.detect.count_publickey);
  EXPECT_TRUE(o.keep_failures_on_login);
  // Canonical form, so that sshd's spelling of the address matches.
  EXPECT_EQ(o.whitelist,
            (std::vector<std::string>{"2001:db8::10", "192.0.2.0/24", "2001:db8::/32"}));
  // No option names the source itself: giving --log-file is what selects it.
  EXPECT_EQ(o.source, vekdor::sshd_watch::log_source::file);
  EXPECT_EQ(o.log_file, "auth.log");
  EXPECT_EQ(o.metrics_file, "m.prom");
  EXPECT_EQ(o.control_socket, "s.sock");
  EXPECT_EQ(o.registry.firewall, vekdor::firewall_kind::nftables);
  EXPECT_EQ(o.registry.nft_table, "guard_1");
  EXPECT_FALSE(o.registry.cut_connections);
  // The two lengths differ, 24 and 64, so a mix-up of the families would show.
  EXPECT_EQ(o.registry.ipv4_prefix_length, 24u);
  EXPECT_EQ(o.registry.ipv6_prefix_length, 64u);
  EXPECT_EQ(o.registry.prefix_min_addresses, 3u);
}

TEST(Options, ConfigurationFileAndOptionsThatWin) {
  vekdor::testing::temp_dir dir;
  const std::string config = dir.file("sshd.conf");
  // Covers what the reader must tolerate: a comment, a blank line, and spaces around the line, the
  // key and the value. Keys are the long option names without their dashes, and a flag such as
  // count-publickey needs a value here.
  vekdor::testing::write_file(config,
                              "# comment\n"
                              "\n"
                              "limit = 3\n"
                              "  ban-minutes=7  \n"
                              "whitelist = 192.0.2.1\n"
                              "count-publickey = yes\n"
                              "mode = aggressive\n");
  const parsed_options parsed =
      parse({"--config", config, "--limit", "9", "--whitelist", "192.0.2.2"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->registry.fail_limit, 9u);
  EXPECT_EQ(parsed.options->registry.ban_minutes, 7u);
  // A list is merged instead of replaced: the file's entries come first, then those of the command
  // line.
  EXPECT_EQ(parsed.options->whitelist, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(parsed.options->detect.count_publickey);
  EXPECT_EQ(parsed.options->config_file, config);

  struct refused {
    const char* text;
    const char* error_mentions;
  };
  // The position in the message is the line in the file, and comment lines count, so "bogus" after
  // "# ok" is reported at 2. In "x\nbogus = 1\n" both lines are wrong and the message must carry
  // the first one's number.
  for (const refused& c :
       {refused{"limit\n", ":1: expected 'key = value'"}, refused{"x\nbogus = 1\n", ":1:"},
        refused{"# ok\nbogus = 1\n", ":2: unknown key 'bogus'"}, refused{"limit = -1\n", "-1"},
        refused{"limit =\n", "needs a value"}, refused{"count-publickey = maybe\n", "maybe"}}) {
    // Every case reuses the one path, so the new text has to replace the old; a leftover bad line
    // would be reported in place of the case's own.
    vekdor::testing::write_file(config, c.text);
    const parsed_options bad = parse({"--config", config});
    EXPECT_FALSE(bad.options) << c.text;
    EXPECT_NE(bad.error.find(c.error_mentions), std::string::npos) << bad.error;
  }
  // Nothing ever wrote none.conf. A configuration file named explicitly must exist, and the error
  // says which one was not found.
  const parsed_options missing = parse({"--config", dir.file("none.conf")});
  EXPECT_FALSE(missing.options);
  EXPECT_NE(missing.error.find("none.conf"), std::string::npos) << missing.error;
}

// A source on the command line replaces the configuration's, and with none
// there, piped standard input is read in place of the configuration's source.
TEST(Options, SourceOnTheCommandLineWinsOverTheConfiguration) {
  vekdor::testing::temp_dir dir;
  const std::string config = dir.file("sshd.conf");
  vekdor::testing::write_file(config, "journal = yes\ncommand-deadline = 7\n");
  using vekdor::sshd_watch::log_source;
  const parsed_options configured = parse({"--config", config});
  ASSERT_TRUE(configured.options) << configured.error;
  EXPECT_EQ(configured.options->source, log_source::journal);
  EXPECT_EQ(configured.options->registry.command_deadline_seconds, 7u);
  // Set neither in the file nor on the command line, so this is the default table name.
  EXPECT_EQ(configured.options->registry.nft_table, "sentrel_sshd");

  const parsed_options file = parse({"--config", config, "--log-file", "auth.log"});
  ASSERT_TRUE(file.options);
  EXPECT_EQ(file.options->source, log_source::file);
  // A log file named "-" means standard input, not a file of that name.
  const parsed_options standard_input = parse({"--config", config, "--log-file", "-"});
  ASSERT_TRUE(standard_input.options);
  EXPECT_EQ(standard_input.options->source, log_source::standard_input);

  // What standard input is decides only when the command line names nothing.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Stands for a standard input that is not a pipe, so the configured journal stays the source.
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(vekdor::sshd_watch::effective_source(*configured.options, pipe_ends[0]),
            log_source::standard_input);
  EXPECT_EQ(vekdor::sshd_watch::effective_source(*configured.options, null_device),
            log_source::journal);
  // The same pipe that displaced the configured journal above does not displace a file named on
  // the command line.
  EXPECT_EQ(vekdor::sshd_watch::effective_source(*file.options, pipe_ends[0]), log_source::file);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(null_device);
}

#ifdef SENTREL_HAVE_FLEET
// A fleet behind a private CA: every TLS setting the fleet takes has an
// option, and a client certificate without its key is refused.
TEST(Options, ReadsTheFleetTlsSettings) {
  const parsed_options parsed =
      parse({"--fleet-url", "tls://nats.example.net:4222", "--fleet-tls", "--fleet-ca", "ca.pem",
             "--fleet-cert", "host.pem", "--fleet-key", "host.key", "--fleet-tls-host-name",
             "nats.internal"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_TRUE(parsed.options->fleet.tls);
  EXPECT_EQ(parsed.options->fleet.ca_file, "ca.pem");
  EXPECT_EQ(parsed.options->fleet.cert_file, "host.pem");
  EXPECT_EQ(parsed.options->fleet.key_file, "host.key");
  EXPECT_EQ(parsed.options->fleet.tls_host_name, "nats.internal");

  // Each half of the pair is tried alone. The message names both options whichever was given, so
  // one check serves for both.
  for (const std::vector<std::string>& alone :
       {std::vector<std::string>{"--fleet-cert", "host.pem"},
        std::vector<std::string>{"--fleet-key", "host.key"}}) {
    const parsed_options refused = parse(alone);
    EXPECT_FALSE(refused.options) << alone.front();
    EXPECT_NE(refused.error.find("--fleet-cert and --fleet-key"), std::string::npos)
        << refused.error;
  }
  for (const char* name : {"--fleet-ca", "--fleet-cert", "--fleet-key", "--fleet-tls-host-name"}) {
    // The empty string is still a word of its own, so the option has a value, an empty one, which
    // differs from an option that ends the command line.
    const parsed_options empty = parse({name, ""});
    EXPECT_FALSE(empty.options) << name;
    EXPECT_NE(empty.error.find(name), std::string::npos) << empty.error;
  }
}
#endif

// The usage text is made from the option table: every option there has its
// entry in the man page, and the man page's options are the guard's (its
// fleet options only where the guard is built with the fleet).
TEST(Options, HelpAndManPageListTheSameOptions) {
  std::set<std::string> in_help;
  std::istringstream help(vekdor::sshd_watch::usage_text());
  for (std::string line; std::getline(help, line);) {
    if (line.rfind("  --", 0) == 0) {
      // Cuts the name at the first space after it: in "  --limit N" that space is at 9, so 7
      // characters from 2 give "--limit". Without a space the length is huge and substr stops at
      // the end of the line.
      in_help.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  // An entry is a ".TP" paragraph whose tag is ".B \-\-NAME" or ".BI \-\-NAME ...".
  std::set<std::string> in_man;
  std::istringstream man(vekdor::testing::read_file(SSHD_WATCH_MAN_PAGE));
  std::string previous;
  // The step copies line into previous even after a continue, so previous is always the line
  // directly above.
  for (std::string line; std::getline(man, line); previous = line) {
    // The offset of the name after ".B " or ".BI ", or npos when the line is no option tag.
    const std::size_t start = line.rfind(".B \\-\\-", 0) == 0    ? 3
                              : line.rfind(".BI \\-\\-", 0) == 0 ? 4
                                                                 : std::string::npos;
    // Requiring ".TP" just above leaves out options that are merely set in bold within running
    // text.
    if (previous != ".TP" || start == std::string::npos) {
      continue;
    }
    std::string name = line.substr(start, line.find(' ', start) - start);
    // Drops the backslash of each escaped hyphen, turning "\-\-nft\-table" into "--nft-table". The
    // search resumes at the hyphen that moved into the erased place.
    for (std::size_t at = name.find("\\-"); at != std::string::npos; at = name.find("\\-", at)) {
      name.erase(at, 1);
    }
    in_man.insert(name);
  }
  // With nothing read from the usage text, the first loop would pass without checking anything. An
  // empty in_man needs no such guard, since every name in in_help would then fail.
  ASSERT_FALSE(in_help.empty());
  for (const std::string& name : in_help) {
    EXPECT_EQ(in_man.count(name), 1u) << name << " is in --help, not in the man page";
  }
  for (const std::string& name : in_man) {
#ifndef SENTREL_HAVE_FLEET
    // The man page is the same for both builds, so its fleet entries have no counterpart in this
    // build's help. --host-name belongs to them but lacks the prefix, hence its own test.
    if (name.rfind("--fleet-", 0) == 0 || name == "--host-name") {
      continue;
    }
#endif
    EXPECT_EQ(in_help.count(name), 1u) << name << " is in the man page, not in --help";
  }
}

TEST(Options, RefusesWrongArgumentsSayingWhich) {
  struct refused {
    std::vector<std::string> args;
    const char* error_mentions;
  };
  const refused cases[] = {
      {{"--limit", "-1"}, "-1"},
      {{"--limit", "abc"}, "abc"},
      {{"--limit", ""}, "--limit"},
      {{"--limit", "5x"}, "5x"},
      {{"--limit", " 5"}, "--limit"},
      {{"--limit", "+5"}, "+5"},
      {{"--limit", "4294967296"}, "4294967296"},
      {{"--limit", "99999999999999999999"}, "99999999999999999999"},
      // More minutes than 32 bits can count.
      {{"--ban-minutes", "4294967296"}, "4294967296"},
      {{"--window-minutes", "4294967296"}, "--window-minutes"},
      {{"--limit"}, "--limit"},
      {{"--store", ""}, "--store"},
      {{"--whitelist", "300.1.1.1"}, "300.1.1.1"},
      {{"--whitelist", "192.0.2.0/33"}, "192.0.2.0/33"},
      {{"--whitelist", "2001:db8::/129"}, "2001:db8::/129"},
      {{"--whitelist", "fe80::1%eth0/64"}, "fe80::1%eth0/64"},
      {{"--whitelist", "192.0.2.0/"}, "192.0.2.0/"},
      // Host bits past the length: a typo for a host or for a network.
      {{"--whitelist", "192.0.2.1/24"}, "192.0.2.1/24"},
      {{"--whitelist", "2001:db8::1/64"}, "2001:db8::1/64"},
      {{"--repeat-factor", "0"}, "--repeat-factor"},
      {{"--ipv4-prefix-length", "33"}, "--ipv4-prefix-length is at most 32"},
      {{"--ipv6-prefix-length", "129"}, "--ipv6-prefix-length is at most 128"},
      {{"--mode", "paranoid"}, "paranoid"},
      {{"--firewall", "iptables"}, "iptables"},
      {{"--nft-table", "x;flush ruleset"}, "x;flush ruleset"},
      {{"--nft-table", ""}, "--nft-table"},
      // The kernel-set backend's own rule: a letter first, 32 at most.
      {{"--nft-table", "1x"}, "'1x'"},
      {{"--nft-table", "_x"}, "'_x'"},
      {{"--nft-table", std::string(33, 'a')}, "a letter, then up to 31"},
      {{"--command-deadline", "-5"}, "-5"},
      {{"--cut-connections", "maybe"}, "maybe"},
      {{"--help=x"}, "'--help' takes no value"},
      {{"--count-publickey=x"}, "'--count-publickey' takes no value"},
      {{"--log-file", ""}, "--log-file"},
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"extra"}, "extra"},
  };
  for (const refused& c : cases) {
    const parsed_options parsed = parse(c.args);
    // Prints the first word to identify the row, so no row may have an empty args.
    EXPECT_FALSE(parsed.options) << *c.args.begin();
    EXPECT_NE(parsed.error.find(c.error_mentions), std::string::npos)
        << *c.args.begin() << ": " << parsed.error;
  }
}

}  // namespace
