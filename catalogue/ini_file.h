#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vx {

/// A line-oriented INI text as the SPI flash catalogue uses it.
///
/// Comments are whole lines starting (after white space) with '#' or ';'; "[name]" opens a
/// section (name taken exactly, text after the first ']' ignored); "option = value" or
/// "option: value" sets an option (name trimmed and compared without letter case, value
/// trimmed); a deeper-indented line continues the value, joined with "\n". The section
/// "DEFAULT" serves every other section. Values may refer to other options as "%(name)s"
/// (nesting at most 10 deep) and write one percent sign as "%%".
class IniFile {
public:
    /// Parses @p text; @p fileName only names the file in errors.
    /// @throws vx::FileFormatError (file and line) for text before the first section, a
    ///         repeated section, an option set twice in one section, or a line of no known kind.
    static IniFile parse(const std::string &text, const std::string &fileName);

    /// Reads and parses @p path as text. A path that exists but cannot be opened (a folder,
    /// no permission) gives a file without sections.
    /// @throws vx::FileFormatError as parse().
    static IniFile load(const std::string &path);

    const std::string &fileName() const { return m_fileName; }
    /// The section names other than DEFAULT, in file order.
    std::vector<std::string> sections() const;
    bool hasSection(const std::string &section) const;

    /// The raw (uninterpolated) value of @p option in @p section itself, if set there.
    std::optional<std::string> rawValue(const std::string &section, const std::string &option) const;

    /// The section's value of @p option, else DEFAULT's, else @p defult_value; file values
    /// have their "%" references replaced.
    /// @throws vx::FileFormatError (file, line of the option) for a bad "%" reference or a
    ///         nesting deeper than 10.
    std::string cf_get(
        const std::string &section, const std::string &option, const std::string &defult_value) const;

private:
    struct Option {
        std::string value;
        int line = 0;
    };
    struct Section {
        std::string name;
        int line = 0;
        std::map<std::string, Option> options; // keys in lower case
    };

    const Option *find(const std::string &section, const std::string &option) const;
    std::string interpolate(
        const std::string &section, const std::string &option, const Option &opt, int depth) const;

    std::string m_fileName;
    std::vector<Section> m_sections; // file order, DEFAULT excluded
    std::optional<Section> m_default;
};

} // namespace vx
