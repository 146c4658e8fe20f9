/*
 * Turns INI text into sections of options and answers lookups on them. Text from load() or
 * straight from a caller goes through parse(), which walks the lines once, remembering the open
 * section, the last option and its indent. Values are stored raw, and "%" references are expanded
 * on each cf_get(), so a bad reference surfaces at lookup and not while parsing. DEFAULT is held
 * apart from the ordinary sections, and find() turns to it when the named section lacks the
 * option.
 */
#include "catalogue/ini_file.h"

#include "base/errors.h"

#include <QFile>
#include <QFileInfo>

namespace vx {

namespace {

constexpr int maxInterpolationDepth = 10;
const char *const defaultSection = "DEFAULT";

// Tests ASCII white space only, whatever the locale, so the bytes of a multi-byte character are
// never trimmed away.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string strip(const std::string &s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Changes A to Z only and leaves other bytes alone. Option names are stored through this function,
// so a lookup must pass its key through it too.
std::string lower(std::string s)
{
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

/// Splits at "\n", "\r\n" and "\r", as a text-mode read does.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            cur.push_back(c);
        }
    }
    // Text ending in a line break gives no extra empty line, while blank lines inside the text are
    // kept, so an index plus one is the line number.
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

// Counts characters, so a tab weighs the same as one space.
std::size_t indentOf(const std::string &line)
{
    std::size_t i = 0;
    while (i < line.size() && isSpace(line[i]))
        ++i;
    return i;
}

std::string shown(const std::string &line)
{
    constexpr std::size_t maxShown = 80;
    return "'" + (line.size() <= maxShown ? line : line.substr(0, maxShown) + "...") + "'";
}

} // namespace

IniFile IniFile::parse(const std::string &text, const std::string &fileName)
{
    IniFile ini;
    ini.m_fileName = fileName;

    Section *current = nullptr;
    Option *currentOption = nullptr;
    std::size_t indentLevel = 0;
    bool sawDefault = false;

    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const int lineNo = static_cast<int>(n) + 1;
        const std::string &line = lines[n];
        const std::string value = strip(line);

        // Comments and blank lines are skipped; they neither end nor break a value.
        if (value.empty() || value[0] == '#' || value[0] == ';')
            continue;

        const std::size_t indent = indentOf(line);
        // Compared with the line that set the option, not with the previous continuation: after an
        // option at indent 0 and a continuation at 4, a line at 2 still continues the value. This
        // test comes before the header and option tests, so an indented "[x]" or "a=b" here is
        // value text.
        if (current && currentOption && indent > indentLevel) {
            currentOption->value += "\n" + value;
            continue;
        }
        indentLevel = indent;

        if (value[0] == '[') {
            const std::size_t close = value.find(']');
            // Without a "]" the line falls through and is read as an option line, so "[a=1" sets
            // an option named "[a".
            if (close != std::string::npos) {
                const std::string name = value.substr(1, close - 1);
                if (name.empty())
                    throw FileFormatError(fileName, lineNo, "empty section name");
                // The match is exact: "[default]" opens an ordinary section.
                if (name == defaultSection) {
                    if (sawDefault)
                        throw FileFormatError(fileName, lineNo, "section 'DEFAULT' occurs twice");
                    sawDefault = true;
                    ini.m_default = Section { name, lineNo, {} };
                    current = &*ini.m_default;
                } else {
                    if (ini.hasSection(name))
                        throw FileFormatError(fileName, lineNo, "section '" + name + "' occurs twice");
                    ini.m_sections.push_back(Section { name, lineNo, {} });
                    // push_back may move the sections, so a pointer taken earlier can dangle. It
                    // is replaced here, and currentOption is cleared below, which also lets an
                    // indented line after a header start an option.
                    current = &ini.m_sections.back();
                }
                currentOption = nullptr;
                continue;
            }
        }

        if (!current)
            throw FileFormatError(fileName, lineNo, "text before the first section header: " + shown(line));

        // The first of either sign splits the line: "a:b=c" gives name "a" and value "b=c".
        const std::size_t delim = value.find_first_of("=:");
        if (delim == std::string::npos)
            throw FileFormatError(fileName, lineNo,
                "neither a comment, a section, an option nor a continuation: " + shown(line));
        const std::string name = lower(strip(value.substr(0, delim)));
        if (name.empty())
            throw FileFormatError(fileName, lineNo, "option line without a name: " + shown(line));
        if (current->options.count(name))
            throw FileFormatError(
                fileName, lineNo, "option '" + name + "' set twice in section '" + current->name + "'");
        // Map elements stay put when others are inserted, so currentOption remains usable for
        // continuation lines.
        Option &opt = current->options[name];
        opt.value = strip(value.substr(delim + 1));
        opt.line = lineNo;
        currentOption = &opt;
    }
    return ini;
}

IniFile IniFile::load(const std::string &path)
{
    const QString qpath = QString::fromStdString(path);
    QFile file(qpath);
    if (QFileInfo(qpath).isDir() || !file.open(QIODevice::ReadOnly))
        return parse(std::string(), path);
    const QByteArray bytes = file.readAll();
    return parse(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), path);
}

std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> names;
    names.reserve(m_sections.size());
    for (const Section &s : m_sections)
        names.push_back(s.name);
    return names;
}

bool IniFile::hasSection(const std::string &section) const
{
    for (const Section &s : m_sections) {
        if (s.name == section)
            return true;
    }
    return false;
}

const IniFile::Option *IniFile::find(const std::string &section, const std::string &option) const
{
    const std::string key = lower(option);
    for (const Section &s : m_sections) {
        if (s.name == section) {
            auto it = s.options.find(key);
            if (it != s.options.end())
                return &it->second;
            break;
        }
    }
    // Reached for an unknown section as well, and for "DEFAULT" itself, which parse() never puts
    // in m_sections.
    if (m_default) {
        auto it = m_default->options.find(key);
        if (it != m_default->options.end())
            return &it->second;
    }
    return nullptr;
}

// Unlike find(), does not fall back to DEFAULT for another section.
std::optional<std::string> IniFile::rawValue(const std::string &section, const std::string &option) const
{
    const std::string key = lower(option);
    for (const Section &s : m_sections) {
        if (s.name == section) {
            auto it = s.options.find(key);
            if (it != s.options.end())
                return it->second.value;
        }
    }
    if (section == defaultSection && m_default) {
        auto it = m_default->options.find(key);
        if (it != m_default->options.end())
            return it->second.value;
    }
    return std::nullopt;
}

std::string IniFile::interpolate(
    const std::string &section, const std::string &option, const Option &opt, int depth) const
{
    // cf_get() starts at depth 1, so the eleventh level throws. This is what ends a circular
    // reference such as "a = %(a)s".
    if (depth > maxInterpolationDepth)
        throw FileFormatError(m_fileName, opt.line,
            "option '" + option + "' in section '" + section + "': references nested deeper than "
                + std::to_string(maxInterpolationDepth));
    const std::string &raw = opt.value;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        const auto bad = [&](const std::string &why) {
            return FileFormatError(
                m_fileName, opt.line, "option '" + option + "' in section '" + section + "': " + why);
        };
        if (i + 1 < raw.size() && raw[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (i + 1 >= raw.size() || raw[i + 1] != '(')
            throw bad("'%' must be followed by '%' or '(': " + shown(raw));
        const std::size_t close = raw.find(')', i + 2);
        if (close == std::string::npos || close == i + 2 || close + 1 >= raw.size() || raw[close + 1] != 's')
            throw bad("bad reference (expected %(name)s): " + shown(raw));
        // For "%(name)s" at i = 0, close is 6 and the reference is the 4 characters from index 2.
        const std::string ref = lower(raw.substr(i + 2, close - i - 2));
        // Looked up from the section asked for, even if this value came from DEFAULT, so a section
        // can override what a DEFAULT value refers to.
        const Option *target = find(section, ref);
        if (!target)
            throw bad("reference to a missing option '" + ref + "'");
        // A target holding only "%%" must recurse too, to become a single "%". Text without "%" is
        // copied as it is and uses up no depth.
        if (target->value.find('%') != std::string::npos)
            out += interpolate(section, ref, *target, depth + 1);
        else
            out += target->value;
        // Moves to the closing "s"; the loop's increment then steps past it. Inserted text is not
        // scanned again.
        i = close + 1;
    }
    return out;
}

std::string IniFile::cf_get(
    const std::string &section, const std::string &option, const std::string &defult_value) const
{
    const Option *opt = find(section, option);
    // The fallback is returned without expansion. An option set to nothing counts as found and
    // gives an empty string.
    if (!opt)
        return defult_value;
    return interpolate(section, lower(option), *opt, 1);
}

} // namespace vx
