/*
 * Builds watch_options from the configuration file and the command line, and the usage text, from
 * one table of options. parse_options first applies the configuration through read_config, then
 * lets getopt_long walk the command line over the same object, so a later setting overwrites an
 * earlier one while list options add up. An entry's apply stores the value or fills the error
 * text, and checks that span several options run last, on the merged result. effective_source
 * takes the parsed options and also looks at the input descriptor. getopt's state is process-wide,
 * so parsing belongs on one thread at a time.
 */
#include "options.hpp"

#include <getopt.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "address.hpp"
#include "config_file.hpp"
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

namespace {

// The usage text ends by spelling this limit out as 4294967295, so a change here needs one there.
constexpr std::uint32_t most_count = std::numeric_limits<std::uint32_t>::max();

// The usage text's sections, in their order there.
enum class section { counting, firewall, detection, input, service, fleet };

// One long option. `apply` reads its value (empty for a flag) into the
// options, or says in `error` why it cannot; the same table serves the
// command line, the configuration file and the usage text. `argument` names
// the value in the usage text and is null for a flag; `help` is the option's
// text there, one line per '\n'.
struct known_option {
  // Written without dashes, as getopt_long and the configuration file want it. The lambdas in the
  // table repeat the name for their messages, so a renamed option must change in both places.
  const char* name;
  // Null also decides how a value is parsed: getopt_long then allows none, and read_config lets it
  // be empty.
  const char* argument;
  section part;
  const char* help;
  // May run several times on one object, for the file and then for each use on the command line,
  // so it must not assume a fresh value. When it returns false it must have filled `error`, which
  // parse_options passes on.
  std::function<bool(const std::string& value, watch_options& options, std::string& error)> apply;
  bool in_file = true;        // false: command line only (no configuration key)
  bool names_source = false;  // on the command line, replaces the configuration's source
};

// `value` changes only on success, so a refused text leaves the earlier setting in place. 0 is
// accepted here; an option that cannot take it, such as repeat-factor, checks for itself
// afterwards.
bool read_count(const char* name, const std::string& text, std::uint32_t& value,
                std::string& error) {
  if (const std::optional<std::uint32_t> number = whole_number(text, most_count)) {
    value = *number;
    return true;
  }
  error = std::string("--") + name + " needs a whole number from 0 to " +
          std::to_string(most_count) + ", not '" + text + "'";
  return false;
}

// A value that must not be empty; `what` names it in the refusal.
bool read_text(const char* name, const char* what, const std::string& text, std::string& value,
               std::string& error) {
  if (text.empty()) {
    error = std::string("--") + name + " needs " + what;
    return false;
  }
  value = text;
  return true;
}

bool read_path(const char* name, const std::string& text, std::string& value, std::string& error) {
  return read_text(name, "a file path", text, value, error);
}

bool read_name(const char* name, const std::string& text, std::string& value, std::string& error) {
  return read_text(name, "a name", text, value, error);
}

// "yes", "true", "1" or "" (a flag on the command line) turn a flag on;
// "no", "false", "0" turn it off.
bool read_flag(const char* name, const std::string& text, bool& value, std::string& error) {
  // The spelling must match exactly, so "Yes" or "on" is refused. An empty value from the
  // configuration file turns a flag on as well.
  if (text.empty() || text == "yes" || text == "true" || text == "1") {
    value = true;
    return true;
  }
  if (text == "no" || text == "false" || text == "0") {
    value = false;
    return true;
  }
  error = std::string("--") + name + " is yes or no, not '" + text + "'";
  return false;
}

// A prefix length for option `name`: a count of at most `width`.
bool read_prefix_length(const char* name, const std::string& value, std::uint32_t width,
                        std::uint32_t& out, std::string& error) {
  if (!read_count(name, value, out, error)) {
    return false;
  }
  // read_count has already stored the number by now, so an ipv4-prefix-length of 33 is in `out`
  // when the refusal is returned; parse_options then hands back no options, so it goes no further.
  // 0 passes both checks.
  if (out > width) {
    error = std::string("--") + name + " is at most " + std::to_string(width);
    return false;
  }
  return true;
}

// Built once on the first call and constant afterwards, so the pointers find_option returns and
// the names lent to getopt_long stay valid. parse_options derives each getopt id from a row's
// position, and the order of rows within a section is their order in the usage text.
const std::vector<known_option>& option_table() {
  using o = watch_options;
  using s = std::string;
  static const std::vector<known_option> table{
      {"limit", "N", section::counting,
       "failures within one window that ban (default 5;\n"
       "below 2 it acts as 2)",
       [](const s& v, o& x, s& e) { return read_count("limit", v, x.registry.fail_limit, e); }},
      {"window-minutes", "N", section::counting,
       "how long failures of one address count together\n"
       "(default 10)",
       [](const s& v, o& x, s& e) {
         return read_count("window-minutes", v, x.registry.fail_minutes, e);
       }},
      {"ban-minutes", "N", section::counting, "how long a first ban lasts (default 60)",
       [](const s& v, o& x, s& e) {
         return read_count("ban-minutes", v, x.registry.ban_minutes, e);
       }},
      {"repeat-factor", "N", section::counting,
       "each further ban of an address within 7 days lasts\n"
       "N times the one before (default 1: no escalation)",
       [](const s& v, o& x, s& e) {
         if (!read_count("repeat-factor", v, x.registry.repeat_factor, e)) {
           return false;
         }
         // Zero is a valid count to read_count, but as a multiplier it would make a repeated ban
         // last no time, so it is refused separately.
         if (x.registry.repeat_factor == 0) {
           e = "--repeat-factor is at least 1 (1 turns escalation off)";
           return false;
         }
         return true;
       }},
      {"max-ban-minutes", "N", section::counting,
       "the longest ban escalation makes (default 0: no cap)",
       [](const s& v, o& x, s& e) {
         return read_count("max-ban-minutes", v, x.registry.max_ban_minutes, e);
       }},
      {"ipv4-prefix-length", "N", section::counting,
       "also count failures per IPv4 prefix of N bits and\n"
       "ban the prefix (default 32: addresses only)",
       [](const s& v, o& x, s& e) {
         return read_prefix_length("ipv4-prefix-length", v, 32, x.registry.ipv4_prefix_length, e);
       }},
      {"ipv6-prefix-length", "N", section::counting, "the same for IPv6 (default 128; 64 for /64s)",
       [](const s& v, o& x, s& e) {
         return read_prefix_length("ipv6-prefix-length", v, 128, x.registry.ipv6_prefix_length, e);
       }},
      {"prefix-min-addresses", "N", section::counting,
       "distinct addresses whose failures ban a prefix\n"
       "(default 2: one noisy host bans only itself)",
       [](const s& v, o& x, s& e) {
         return read_count("prefix-min-addresses", v, x.registry.prefix_min_addresses, e);
       }},
      {"whitelist", "ADDR|PREFIX", section::counting,
       "never count or ban ADDR or an address in PREFIX\n"
       "(192.0.2.0/24, 2001:db8::/32); may be given again",
       [](const s& v, o& x, s& e) {
         // The text whitelist_entry returns is kept, not the one typed. Entries are appended, so
         // those on the command line add to the configuration file's and cannot remove any.
         if (std::optional<std::string> entry = whitelist_entry(v)) {
           x.whitelist.push_back(*entry);
           return true;
         }
         e = "--whitelist needs an IPv4 or IPv6 address or prefix, not '" + v + "'";
         return false;
       }},
      {"firewall", "ufw|nftables", section::firewall,
       "ufw rules through sudo -n ufw (default), or the\n"
       "kernel sets of an nftables table of its own",
       [](const s& v, o& x, s& e) {
         if (v == "ufw" || v == "nftables") {
           x.registry.firewall =
               v == "ufw" ? vekdor::firewall_kind::ufw : vekdor::firewall_kind::nftables;
           return true;
         }
         e = "--firewall is ufw or nftables, not '" + v + "'";
         return false;
       }},
      {"nft-table", "NAME", section::firewall,
       "that table's name (default sentrel_sshd): a letter,\n"
       "then up to 31 letters, digits or _",
       [](const s& v, o& x, s& e) {
         // Checked while parsing, so that a bad name is refused with the option named and
         // nft_table keeps its earlier value.
         if (!vekdor::is_valid_table_name(v)) {
           e = "--nft-table is a letter, then up to 31 letters, digits or '_' (the kernel-set "
               "firewall's rule for its table), not '" +
               v + "'";
           return false;
         }
         x.registry.nft_table = v;
         return true;
       }},
      {"cut-connections", "yes|no", section::firewall,
       "after a ban, end the peer's open connections too\n"
       "(default yes)",
       [](const s& v, o& x, s& e) {
         // A bare flag could only turn this on, and the default is on already; taking a value lets
         // the command line say no.
         return read_flag("cut-connections", v, x.registry.cut_connections, e);
       }},
      {"mode", "normal|aggressive", section::detection,
       "normal (default): authentication failures and what\n"
       "goes with them; aggressive: scanner signatures too\n"
       "(no identification string, key exchange and protocol\n"
       "errors, pre-authentication timeouts and resets)",
       [](const s& v, o& x, s& e) {
         if (v == "normal" || v == "aggressive") {
           x.detect.mode = v == "normal" ? detection_mode::normal : detection_mode::aggressive;
           return true;
         }
         e = "--mode is normal or aggressive, not '" + v + "'";
         return false;
       }},
      {"count-publickey", nullptr, section::detection,
       "count \"Failed publickey\" for existing users too",
       [](const s& v, o& x, s& e) {
         return read_flag("count-publickey", v, x.detect.count_publickey, e);
       }},
      {"keep-failures-on-login", nullptr, section::detection,
       "an accepted login keeps the address's failures\n"
       "(default: it forgets them)",
       [](const s& v, o& x, s& e) {
         return read_flag("keep-failures-on-login", v, x.keep_failures_on_login, e);
       }},
      {"command-deadline", "SECONDS", section::detection,
       "how long one firewall or conntrack command may run\n"
       "before it is ended and counts as failed (default 30;\n"
       "0: no limit)",
       [](const s& v, o& x, s& e) {
         return read_count("command-deadline", v, x.registry.command_deadline_seconds, e);
       }},
      {"log-file", "PATH", section::input,
       "follow PATH as tail -F does, across rotation\n"
       "(PATH - : standard input)",
       [](const s& v, o& x, s& e) {
         // The path is cleared because the configuration file may have set one before, and
         // standard input has none.
         if (v == "-") {
           x.source = log_source::standard_input;
           x.log_file.clear();
           return true;
         }
         // Whichever of log-file, journal and journal-directory comes last decides the source, so
         // `--journal --log-file /var/log/auth.log` follows the file.
         x.source = log_source::file;
         return read_path("log-file", v, x.log_file, e);
       },
       true, true},
      {"journal", nullptr, section::input, "read sshd's entries from the systemd journal",
       [](const s& v, o& x, s& e) {
         bool on = false;
         if (!read_flag("journal", v, on, e)) {
           return false;
         }
         // Only yes acts: `journal = no` in the configuration leaves the source as it was rather
         // than choosing another. On the command line the option takes no value, so it arrives
         // empty and means on.
         if (on) {
           x.source = log_source::journal;
         }
         return true;
       },
       true, true},
      {"journal-directory", "DIR", section::input, "read the journal files in DIR instead",
       [](const s& v, o& x, s& e) {
         // Naming a directory selects the journal by itself, with no need for the journal option.
         x.source = log_source::journal;
         return read_path("journal-directory", v, x.journal_directory, e);
       },
       true, true},
      {"cursor-file", "PATH", section::input,
       "keep the journal position in PATH, so that a restart\n"
       "neither misses nor counts again an entry (without\n"
       "one, reading starts at the journal's end)",
       [](const s& v, o& x, s& e) { return read_path("cursor-file", v, x.cursor_file, e); }},
      {"no-follow", nullptr, section::input, "read the file or journal to its end, then exit",
       [](const s& v, o& x, s& e) {
         // Read into a variable of its own because the option and the field are opposites:
         // `no-follow = no` gives once false and follow true.
         bool once = false;
         if (!read_flag("no-follow", v, once, e)) {
           return false;
         }
         x.follow = !once;
         return true;
       }},
      {"store", "PATH", section::service,
       "file that keeps the bans across restarts\n"
       "(default sentrel.db; its folder must exist)",
       [](const s& v, o& x, s& e) { return read_path("store", v, x.registry.db_path, e); }},
      {"metrics-file", "PATH", section::service, "write Prometheus text metrics to PATH",
       [](const s& v, o& x, s& e) { return read_path("metrics-file", v, x.metrics_file, e); }},
      {"control-socket", "PATH", section::service, "accept sentrelctl requests on this Unix socket",
       [](const s& v, o& x, s& e) { return read_path("control-socket", v, x.control_socket, e); }},
      {"lift-all", nullptr, section::service,
       "lift every ban in the store (firewall rule and\n"
       "record), then exit; 1 when one could not be lifted",
       [](const s& v, o& x, s& e) { return read_flag("lift-all", v, x.lift_all, e); }},
      // Read before everything else (config_argument), so nothing to do here.
      {"config", "PATH", section::service,
       "read settings from PATH (default\n"
       "/etc/sentrel/sshd.conf when it exists); key = value\n"
       "lines named as the long options; options win",
       [](const s&, o&, s&) { return true; }, false},
      {"help", nullptr, section::service, "show this text",
       [](const s&, o& x, s&) {
         // Only noted here; parsing goes on, so a later mistake on the command line still ends in
         // an error.
         x.help = true;
         return true;
       },
       false},
      {"version", nullptr, section::service, "show the version",
       [](const s&, o& x, s&) {
         x.version = true;
         return true;
       },
       false},
#ifdef SENTREL_HAVE_FLEET
      {"fleet-url", "URL", section::fleet,
       "join the fleet on this server (nats://HOST:PORT,\n"
       "tls://HOST:PORT); may be given again for more",
       [](const s& v, o& x, s& e) {
         // Servers collect in a list, so URLs on the command line join those from the
         // configuration file. Only emptiness is checked here, not the form of the URL.
         if (v.empty()) {
           e = "--fleet-url needs a server URL";
           return false;
         }
         x.fleet.servers.push_back(v);
         return true;
       }},
      {"fleet-bucket", "NAME", section::fleet, "the bucket the fleet shares (default sentrel)",
       [](const s& v, o& x, s& e) { return read_name("fleet-bucket", v, x.fleet.bucket, e); }},
      {"fleet-creds", "PATH", section::fleet, "NATS credentials file (user JWT and NKey seed)",
       [](const s& v, o& x, s& e) { return read_path("fleet-creds", v, x.fleet.creds_file, e); }},
      {"fleet-password-file", "PATH", section::fleet,
       "a file holding this host's password on its first\n"
       "line, read once at start; mode 0600 or stricter",
       [](const s& v, o& x, s& e) {
         // Only the path is stored; nothing here opens the file or checks its mode.
         return read_path("fleet-password-file", v, x.fleet_password_file, e);
       }},
      {"fleet-user", "NAME", section::fleet, "the user of that password (default: the host name)",
       [](const s& v, o& x, s& e) { return read_name("fleet-user", v, x.fleet.user, e); }},
      {"fleet-tls", nullptr, section::fleet,
       "require TLS even for nats:// URLs (tls:// URLs\n"
       "always use it)",
       [](const s& v, o& x, s& e) { return read_flag("fleet-tls", v, x.fleet.tls, e); }},
      {"fleet-ca", "PATH", section::fleet,
       "CA certificates the server's certificate must\n"
       "chain to",
       [](const s& v, o& x, s& e) { return read_path("fleet-ca", v, x.fleet.ca_file, e); }},
      {"fleet-cert", "PATH", section::fleet,
       "client certificate chain, for a server that asks\n"
       "for one; needs --fleet-key",
       [](const s& v, o& x, s& e) { return read_path("fleet-cert", v, x.fleet.cert_file, e); }},
      {"fleet-key", "PATH", section::fleet, "the client certificate's private key",
       [](const s& v, o& x, s& e) { return read_path("fleet-key", v, x.fleet.key_file, e); }},
      {"fleet-tls-host-name", "NAME", section::fleet,
       "the name the server's certificate must carry when\n"
       "it is not the URL's host",
       [](const s& v, o& x, s& e) {
         return read_name("fleet-tls-host-name", v, x.fleet.tls_host_name, e);
       }},
      {"host-name", "NAME", section::fleet,
       "this host's name in the fleet (default: the\n"
       "system's host name); A-Z a-z 0-9 _ - only",
       [](const s& v, o& x, s& e) { return read_name("host-name", v, x.fleet.host_name, e); }},
      {"fleet-origin-bans-per-minute", "N", section::fleet,
       "new bans one other host's entries may make here\n"
       "a minute (default 300; 0: no limit)",
       [](const s& v, o& x, s& e) {
         return read_count("fleet-origin-bans-per-minute", v, x.fleet.origin_bans_per_minute, e);
       }},
      {"fleet-origin-bans-held", "N", section::fleet,
       "bans of one other host held here at most (default\n"
       "5000; 0: no limit); past either, its entries are\n"
       "refused and counted in the metrics",
       [](const s& v, o& x, s& e) {
         return read_count("fleet-origin-bans-held", v, x.fleet.origin_bans_held, e);
       }},
#endif
  };
  return table;
}

// Each section's heading in the usage text and what follows its options.
struct usage_section {
  // usage_text prints the options whose section equals this one, in the order of usage_sections. A
  // section without an entry there would have its options accepted yet left out of the usage text.
  section part;
  const char* heading;
  const char* after;  // "" for nothing
};

constexpr usage_section usage_sections[] = {
    {section::counting, "Counting:", ""},
    {section::firewall, "Firewall:", ""},
    {section::detection, "Detection:", ""},
    {section::input, "Input (default: standard input until it ends):",
     "  A source on the command line replaces the configuration's; with none there,\n"
     "  standard input that is a pipe or a file is read in place of the\n"
     "  configuration's source.\n"},
    {section::service, "Service:", ""},
#ifdef SENTREL_HAVE_FLEET
    {section::fleet, "Fleet (bans shared with other hosts through a NATS JetStream bucket):",
     "  Which bans came from the fleet is kept beside the store, in STORE.fleet.\n"},
#endif
};

// Appends `row` as the usage text shows it: the option and its value's name,
// then its help from column `help_column`, on a line of its own when the
// name leaves no room.
void append_usage_row(std::string& text, const known_option& row) {
  // At least one space must separate name and help. "  --limit N" is 11 characters and gets 16
  // spaces, "  --prefix-min-addresses N" is 26 and gets one, and a name of 27 or more sends the
  // help to the next line.
  constexpr std::size_t help_column = 27;
  std::string name = std::string("  --") + row.name;
  if (row.argument != nullptr) {
    name.append(" ").append(row.argument);
  }
  text += name;
  if (name.size() + 1 > help_column) {
    text.append("\n").append(help_column, ' ');
  } else {
    text.append(help_column - name.size(), ' ');
  }
  // Each '\n' in the help ends a line and indents the next; the last line has none and gets its
  // newline here. So help must not be empty or end in '\n', or the row would finish without a line
  // end of its own.
  for (const char* line = row.help; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) {
      text.append(line).append("\n");
      break;
    }
    text.append(line, end).append("\n").append(help_column, ' ');
    line = end + 1;
  }
}

// Wants the whole name, in the same case. The pointer refers into the static table, so the caller
// does not own it; null means there is no such option.
const known_option* find_option(std::string_view name) {
  for (const known_option& known : option_table()) {
    if (name == known.name) {
      return &known;
    }
  }
  return nullptr;
}

// Applies the settings of the configuration file `path` to `options`: each
// key is a long option's name that the file may hold.
bool read_config(const std::string& path, watch_options& options, std::string& error) {
  // Values are written into `options` as the file is read, so a refusal halfway leaves the earlier
  // keys applied. parse_options returns no options when this returns false, so they are not used.
  const bool read = read_config_file(
      path,
      [&options](const std::string& key, const std::string& value, std::string& why) {
        const known_option* known = find_option(key);
        // Options for the command line only, such as config and help, get the same answer as a
        // misspelt key.
        if (known == nullptr || !known->in_file) {
          why = "unknown key '" + key + "'";
          return false;
        }
        // Only a flag may pass an empty value on to apply, where read_flag takes it as yes.
        // Without this check an empty cut-connections, which takes a value but is read by
        // read_flag too, would count as yes.
        if (known->argument != nullptr && value.empty()) {
          why = "'" + key + "' needs a value";
          return false;
        }
        return known->apply(value, options, why);
      },
      error);
  if (read) {
    // Set only after the whole file was accepted, so it names a file whose settings were applied.
    options.config_file = path;
  }
  return read;
}

// The value of --config in `argv`, or nothing.
std::optional<std::string> config_argument(int argc, char* argv[]) {
  // A scan of its own ahead of getopt_long, because the file must be applied before the options
  // that are to override it. The first --config found decides.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      break;
    }
    // As the last word it has no value and is passed over here; the getopt loop in parse_options
    // then reports it.
    if (word == "--config" && i + 1 < argc) {
      return std::string(argv[i + 1]);
    }
    // The prefix is 9 characters long, so `--config=my.conf` gives my.conf, and `--config=` gives
    // an empty string, which parse_options refuses.
    if (word.substr(0, 9) == "--config=") {
      return std::string(word.substr(9));
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns either options and an empty message, or no options and the reason. With `limit = 3` in
// the file and `--limit 8` on the command line the result is 8, because the file is applied first.
parsed_options parse_options(int argc, char* argv[], const std::string& fallback_config) {
  // Ids start above the character codes, so they cannot be mistaken for 'h', ':' or '?'. An id
  // less first_id is the row's index: limit gets 1000, window-minutes 1001.
  constexpr int first_id = 1000;
  const std::vector<known_option>& table = option_table();
  std::vector<option> long_options;
  for (std::size_t i = 0; i < table.size(); ++i) {
    long_options.push_back({table[i].name,
                            table[i].argument != nullptr ? required_argument : no_argument, nullptr,
                            first_id + static_cast<int>(i)});
  }
  const int last_id = first_id + static_cast<int>(table.size());
  // getopt_long finds the end of the array by this all-zero entry.
  long_options.push_back({nullptr, 0, nullptr, 0});

  watch_options options;
  std::string error;
  const std::optional<std::string> named_config = config_argument(argc, argv);
  struct stat info {};
  if (named_config) {
    if (named_config->empty()) {
      return {std::nullopt, "--config needs a file path"};
    }
    if (!read_config(*named_config, options, error)) {
      return {std::nullopt, error};
    }
  } else if (!fallback_config.empty() && ::stat(fallback_config.c_str(), &info) == 0) {
    // The fallback may be absent, and then the defaults stand; once stat finds it, an error in it
    // fails the parse just as one in a named file does. A file named with --config gets no such
    // test and goes straight to read_config.
    if (!read_config(fallback_config, options, error)) {
      return {std::nullopt, error};
    }
  }

  optind = 0;  // start afresh, as glibc allows, whatever an earlier call left
  opterr = 0;  // the messages below replace getopt's own
  bool ok = true;
  int id = 0;
  // "+": stop at the first operand; ":": report a missing value as ':'.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): getopt by design; documented as not thread-safe
  while (ok && (id = getopt_long(argc, argv, "+:h", long_options.data(), nullptr)) != -1) {
    if (id >= first_id && id < last_id) {
      const known_option& known = table[static_cast<std::size_t>(id - first_id)];
      // optarg is null for an option without a value, and apply then gets the empty text that
      // read_flag takes as yes. A false result ends the loop with the reason already in `error`.
      ok = known.apply(optarg != nullptr ? optarg : "", options, error);
      // Stays true once set, and is set on the command line only, which lets effective_source tell
      // such a source from a configured one.
      options.source_on_command_line = options.source_on_command_line || known.names_source;
    } else if (id == 'h') {
      options.help = true;
    } else if (id == ':') {
      ok = false;
      // getopt_long has already moved past the word that lacks its value, so that word is at
      // optind - 1.
      error = std::string(argv[optind - 1]) + " needs a value";
    } else {
      ok = false;
      const std::string word = argv[optind - 1];
      const std::size_t equals = word.find('=');
      // A flag given a value leaves its id in optopt: `--journal=x` gets here with an id of at
      // least 1000, and the message says that '--journal' takes no value.
      if (word.rfind("--", 0) == 0 && equals != std::string::npos && optopt >= first_id) {
        error = "option '" + word.substr(0, equals) + "' takes no value, not '" + word + "'";
      } else if (optopt > 0 && optopt < first_id && word.rfind("--", 0) != 0) {
        error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
      } else {
        error = "unknown option '" + word + "'";
      }
    }
  }
  // The loop stops at the first operand, and none is accepted, so a word left over is an error. A
  // closing `--` with nothing after it passes.
  if (ok && optind < argc) {
    ok = false;
    error = std::string("unexpected argument '") + argv[optind] + "'";
  }
  if (ok && options.source == log_source::file && options.log_file.empty()) {
    ok = false;
    error = "--log-file needs a file path";
  }
#ifdef SENTREL_HAVE_FLEET
  // Compares two booleans, so both files or neither passes and one alone is refused. The options
  // are merged by now, so a certificate from the configuration may pair with a key from the
  // command line.
  if (ok && options.fleet.cert_file.empty() != options.fleet.key_file.empty()) {
    ok = false;
    error = "--fleet-cert and --fleet-key go together";
  }
  // Each of these checks tests `ok` first, so the earliest error is the one reported.
  if (ok && !options.fleet.creds_file.empty() && !options.fleet_password_file.empty()) {
    ok = false;
    error = "--fleet-creds and --fleet-password-file are two kinds of credentials; give one";
  }
  // The converse is allowed: a password file alone leaves the user empty, for which the usage text
  // gives the host name as the default.
  if (ok && !options.fleet.user.empty() && options.fleet_password_file.empty()) {
    ok = false;
    error = "--fleet-user needs --fleet-password-file";
  }
#endif
  if (!ok) {
    // The half-filled options are dropped here, which is why the apply functions need not undo
    // anything.
    return {std::nullopt, error};
  }
  return {options, ""};
}

log_source effective_source(const watch_options& options, int input_fd) {
  // A source chosen on the command line wins outright, and standard input needs no further test as
  // it is the answer either way.
  if (options.source_on_command_line || options.source == log_source::standard_input) {
    return options.source;
  }
  struct stat input {};
  // A pipe, socket or regular file on the descriptor takes the place of a configured source: with
  // `journal = yes` in the file, `cat auth.log | sentrel_sshd_watch` reads the pipe. A terminal or
  // /dev/null is a character device, so the journal is read then, as it is when fstat fails on a
  // closed descriptor.
  if (::fstat(input_fd, &input) == 0 &&
      (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode) || S_ISREG(input.st_mode))) {
    return log_source::standard_input;
  }
  return options.source;
}

std::string usage_text() {
  std::string text =
      "Usage: sentrel_sshd_watch [OPTION]...\n"
      "Reads sshd's authentication log and bans, through the firewall, the addresses\n"
      "that fail to log in too often.\n"
      "  journalctl -f -u ssh -o cat | sentrel_sshd_watch\n"
      "  sentrel_sshd_watch --log-file /var/log/auth.log\n"
      "  sentrel_sshd_watch --journal --cursor-file /var/lib/sentrel/journal.cursor\n"
      "\n";
  for (const usage_section& part : usage_sections) {
    text.append(part.heading).append("\n");
    // The whole table is walked for each section, so rows of one section need not be adjacent and
    // still keep their order.
    for (const known_option& row : option_table()) {
      if (row.part == part.part) {
        append_usage_row(text, row);
      }
    }
    text += part.after;
  }
  // Fixed text that nothing here derives or checks, so a change to the output lines, the signals
  // or the exit status must be carried over by hand.
  return text +
         "Minutes, factors and the limit go up to 4294967295.\n"
         "\n"
         "One line on standard output per action:\n"
         "  fail ADDR         a failed login of ADDR was counted\n"
         "  ban ADDR          that failure banned ADDR\n"
         "  whitelisted ADDR  a failed login of a whitelisted ADDR, not counted\n"
         "  unfail ADDR       a login of ADDR succeeded and its failures were forgotten\n"
         "\n"
         "SIGTERM, SIGINT or SIGHUP end it within 5 seconds, cleanly (the journal cursor\n"
         "and the metrics written first) unless a firewall command hangs: then the\n"
         "commands still running are ended; a ban reported has always been stored.\n"
         "\n"
         "Exit status: 0 at the end of input or at a stop signal, 1 when it cannot\n"
         "start or its log source fails (store, socket, log file, journal), 2 for a\n"
         "wrong command line or configuration.\n";
}

}  // namespace vekdor::sshd_watch
