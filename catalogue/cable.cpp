#include "catalogue/cable.h"

#include "base/errors.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include <climits>
#include <cmath>
#include <mutex>
#include <set>

namespace vx {

// ---- Frequency ----

const std::map<std::string, Freq> &Frequency::FREQ_MAP()
{
    // Built on the first call and kept until exit; C++ makes this initialisation happen once even
    // with several threads.
    static const std::map<std::string, Freq> map = [] {
        std::map<std::string, Freq> m;
        const auto add = [&m](const std::string &name, const char *high, const char *low) {
            m.emplace(name, Freq { name, high, low });
        };
        add(_30M, "00", "00");
        add(_15M, "00", "01");
        add(_10M, "00", "02");
        add(_2_5M, "00", "0B");
        add(_2M, "00", "0E");
        add(_1_5M, "00", "13");
        add(_750K, "00", "27");
        add(_900K, "00", "20");
        add(_100K, "01", "2B");
        add(_20K, "05", "DB");
        return m;
    }();
    return map;
}

// The match is on the exact text, and the entry is returned as a copy. cableProblem uses the empty
// result to refuse an unknown clock.
std::optional<Freq> Frequency::get(const std::string &freq)
{
    const auto &map = FREQ_MAP();
    auto it = map.find(freq);
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

// ---- Cable ----

Cable::Cable(int index, std::string frequency, int location, std::string type_cable,
    std::optional<std::string> name, const std::string &channel)
    : index(index)
    , location(location)
    , frequency(std::move(frequency))
    , type_cable(std::move(type_cable))
{
    // A missing name and an empty one are treated alike: index 0 and channel "A" give the kind
    // followed by "/0/A". The member type_cable must be read here through this->, because the
    // parameter of that name has been moved from.
    if (name && !name->empty())
        this->name = *name;
    else
        this->name = this->type_cable + "/" + std::to_string(index) + "/" + channel;
}

Cable::Cable(const CableArgs &a)
    : Cable(a.index, a.frequency, a.location, a.type_cable, a.name, a.channel)
{
}

// Takes the name as it is, even when empty, instead of deriving one. The unnamed bool is never
// read; restored() passes it to select this constructor.
Cable::Cable(int index, int location, std::string frequency, std::string name, std::string type_cable, bool)
    : index(index)
    , location(location)
    , frequency(std::move(frequency))
    , name(std::move(name))
    , type_cable(std::move(type_cable))
{
}

// Checks nothing itself; decodeCable runs cableProblem on the values first.
Cable Cable::restored(
    int index, int location, std::string frequency, std::string name, std::string type_cable)
{
    return Cable(index, location, std::move(frequency), std::move(name), std::move(type_cable), true);
}

// A new kind must be added here before it can be stored, and chooseCables needs a branch for it,
// or a stored cable of that kind falls back to the default.
bool Cable::isKnownKind(const std::string &kind)
{
    return kind == type_FTDI || kind == type_LPT || kind == type_Digilent;
}

bool Cable::operator==(const Cable &o) const
{
    return index == o.index && location == o.location && frequency == o.frequency && name == o.name
        && type_cable == o.type_cable;
}

// ---- local store ----

namespace {

// The store holds exactly one fixed record shape; every field is checked on the way in and out.
const char *const storeFormat = "fpgaprog-uidb";
constexpr int storeVersion = 1;
const char *const storeType = "Cable";
constexpr qint64 maxStoreBytes = 64 * 1024;
constexpr int maxCableIndex = 255;
constexpr std::size_t maxNameLength = 256;
constexpr std::size_t maxStoreNameLength = 64;

// decodeCable demands exactly this set, so a field added to or removed from encodeCable must
// change here too, or files just saved will not load.
const std::set<QString> &storeKeys()
{
    static const std::set<QString> keys { "format", "version", "type", "handle", "index", "location",
        "frequency", "name", "type_cable" };
    return keys;
}

bool isPrintable(const std::string &text)
{
    // Reading bytes as unsigned keeps those from 0x80 up, as in UTF-8 letters, from turning
    // negative and failing the control character test.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

/// The reason a cable cannot be stored or restored, or empty when it can.
std::string cableProblem(
    int index, int location, const std::string &frequency, const std::string &name, const std::string &kind)
{
    // Checks run in order and only the first problem is reported.
    if (index < 0 || index > maxCableIndex)
        return "index " + std::to_string(index) + " outside 0.." + std::to_string(maxCableIndex);
    if (location < 0)
        return "location " + std::to_string(location) + " is negative";
    if (!Frequency::get(frequency))
        return "frequency '" + frequency + "' is not a clock of the table";
    if (name.size() > maxNameLength || !isPrintable(name))
        return "name is longer than " + std::to_string(maxNameLength)
            + " characters or holds control characters";
    if (!Cable::isKnownKind(kind))
        return "unknown cable kind '" + kind + "'";
    return std::string();
}

int lineOfOffset(const QByteArray &bytes, int offset)
{
    int line = 1;
    for (int i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n')
            ++line;
    }
    return line;
}

/// A whole number within [lo, hi] stored as a JSON number.
int wholeNumber(const QJsonObject &obj, const char *key, long long lo, long long hi, const std::string &path)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    // A missing key gives an undefined value, which fails this test as well.
    if (!v.isDouble())
        throw FileFormatError(path, 0, std::string("field '") + key + "' is not a number");
    const double d = v.toDouble();
    // JSON numbers arrive as doubles, so 3.0 passes and 3.5 does not. The range test must come
    // before the cast, which is undefined for values an int cannot hold; callers therefore keep lo
    // and hi within int.
    if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi))
        throw FileFormatError(path, 0,
            std::string("field '") + key + "' is not a whole number in " + std::to_string(lo) + ".."
                + std::to_string(hi));
    return static_cast<int>(d);
}

std::string text(const QJsonObject &obj, const char *key, const std::string &path)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    if (!v.isString())
        throw FileFormatError(path, 0, std::string("field '") + key + "' is not a text");
    return v.toString().toStdString();
}

// Goes from the outside in: JSON syntax, top-level object, exact key set, fixed fields, then the
// cable's own values. Only a syntax error has an offset to turn into a line number; the other
// errors pass 0.
Cable decodeCable(const QByteArray &bytes, const std::string &path)
{
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError)
        throw FileFormatError(
            path, lineOfOffset(bytes, err.offset), "not a store file: " + err.errorString().toStdString());
    if (!doc.isObject())
        throw FileFormatError(path, 0, "not a store file: the top level is not an object");
    const QJsonObject obj = doc.object();
    // This loop refuses extra keys and the next one missing keys; together they force the exact
    // set.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!storeKeys().count(it.key()))
            throw FileFormatError(path, 0, "unknown field '" + it.key().toStdString() + "'");
    }
    for (const QString &key : storeKeys()) {
        if (!obj.contains(key))
            throw FileFormatError(path, 0, "missing field '" + key.toStdString() + "'");
    }
    if (text(obj, "format", path) != storeFormat)
        throw FileFormatError(path, 0, std::string("field 'format' is not '") + storeFormat + "'");
    if (wholeNumber(obj, "version", storeVersion, storeVersion, path) != storeVersion)
        throw FileFormatError(path, 0, "unsupported version");
    if (text(obj, "type", path) != storeType)
        throw FileFormatError(path, 0, "the stored object is not a cable description");
    if (!obj.value(QLatin1String("handle")).isNull())
        throw FileFormatError(path, 0, "field 'handle' is not null");

    const int index = wholeNumber(obj, "index", 0, maxCableIndex, path);
    const int location = wholeNumber(obj, "location", 0, INT_MAX, path);
    const std::string frequency = text(obj, "frequency", path);
    const std::string name = text(obj, "name", path);
    const std::string kind = text(obj, "type_cable", path);
    // The numbers are already in range here; this adds the rules for clock, name and kind that
    // saving applies too.
    const std::string problem = cableProblem(index, location, frequency, name, kind);
    if (!problem.empty())
        throw FileFormatError(path, 0, problem);
    return Cable::restored(index, location, frequency, name, kind);
}

// Expects a cable that has passed cableProblem, as save_to_local ensures. The handle is written as
// null, the only value decodeCable accepts for it.
QByteArray encodeCable(const Cable &c)
{
    QJsonObject obj;
    obj.insert("format", QString::fromLatin1(storeFormat));
    obj.insert("version", storeVersion);
    obj.insert("type", QString::fromLatin1(storeType));
    obj.insert("handle", QJsonValue::Null);
    obj.insert("index", c.index);
    obj.insert("location", c.location);
    obj.insert("frequency", QString::fromStdString(c.frequency));
    obj.insert("name", QString::fromStdString(c.name));
    obj.insert("type_cable", QString::fromStdString(c.type_cable));
    return QJsonDocument(obj).toJson(QJsonDocument::Indented);
}

} // namespace

// Only ASCII letters, digits, '-' and '_' pass. With no '/' or '.' allowed, a name cannot point
// outside the store folder or change the file's extension.
bool isValidStoreName(const std::string &name)
{
    if (name.empty() || name.size() > maxStoreNameLength)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string localStorePath(const std::string &name)
{
    if (!isValidStoreName(name))
        throw ValueError("invalid store name '" + name + "': use 1 to " + std::to_string(maxStoreNameLength)
            + " letters, digits, '-' or '_'");
    return LOCAL_STORE_FOLDER + name + ".uidb";
}

void save_to_local(const std::string &name, const Cable &data)
{
    const std::string path = localStorePath(name);
    // Checked before the file is opened, so a refused cable leaves an earlier store file
    // untouched.
    const std::string problem
        = cableProblem(data.index, data.location, data.frequency, data.name, data.type_cable);
    if (!problem.empty())
        throw ValueError("cannot store cable under '" + name + "': " + problem);

    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failed
    // save keeps the old content.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly))
        throw Error(path + ": cannot be written: " + file.errorString().toStdString());
    const QByteArray bytes = encodeCable(data);
    // A short write skips the commit, and the temporary file is then discarded.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw Error(path + ": cannot be written: " + file.errorString().toStdString());
}

std::optional<Cable> read_from_local(const std::string &name, std::optional<Cable> res)
{
    const std::string path = localStorePath(name);
    const QString qpath = QString::fromStdString(path);
    // The fallback is returned only when no regular file exists. A file that is present but
    // unreadable, too large or malformed throws instead of passing for an absent one.
    if (!QFileInfo(qpath).isFile())
        return res;
    QFile file(qpath);
    if (!file.open(QIODevice::ReadOnly))
        throw FileFormatError(path, 0, "cannot be read: " + file.errorString().toStdString());
    if (file.size() > maxStoreBytes)
        throw FileFormatError(path, 0, "larger than " + std::to_string(maxStoreBytes) + " bytes");
    // Asks for one byte above the limit, so a file that has grown since the size check is still
    // noticed.
    const QByteArray bytes = file.read(maxStoreBytes + 1);
    if (bytes.size() > maxStoreBytes)
        throw FileFormatError(path, 0, "larger than " + std::to_string(maxStoreBytes) + " bytes");
    return decodeCable(bytes, path);
}

// ---- start-up choice of cable ----

CableSetup chooseCables(const std::optional<Cable> &stored)
{
    CableSetup setup;
    // A stored LPT cable is selected but listed second, after a default one. A stored FTDI or
    // Digilent cable is the sole entry. With nothing stored, or another kind, a default cable
    // stands alone. In each case the selected cable is the same object as one in the list.
    if (stored && stored->type_cable == Cable::type_LPT) {
        setup.cable = std::make_shared<const Cable>(*stored);
        setup.cables = { std::make_shared<const Cable>(), setup.cable };
    } else if (stored
        && (stored->type_cable == Cable::type_FTDI || stored->type_cable == Cable::type_Digilent)) {
        setup.cable = std::make_shared<const Cable>(*stored);
        setup.cables = { setup.cable };
    } else {
        setup.cable = std::make_shared<const Cable>();
        setup.cables = { setup.cable };
    }
    return setup;
}

namespace {
// Guards the setup behind cableState(); each caller takes this lock before the call and holds it
// while using the reference.
std::mutex g_cableMutex;
CableSetup &cableState()
{
    // Until loadSavedCable has run, readers get the setup for no stored cable.
    static CableSetup state = chooseCables(std::nullopt);
    return state;
}
} // namespace

// The pointer is copied under the lock, so the caller's cable stays alive when a later load
// replaces the setup.
CablePtr cable()
{
    std::lock_guard<std::mutex> lock(g_cableMutex);
    return cableState().cable;
}

std::vector<CablePtr> cables()
{
    std::lock_guard<std::mutex> lock(g_cableMutex);
    return cableState().cables;
}

void loadSavedCable()
{
    // File reading happens before the lock is taken, so readers do not wait for the disk. If it
    // throws, the previous setup stays in force. A missing file gives the default setup.
    CableSetup setup = chooseCables(read_from_local("cable"));
    std::lock_guard<std::mutex> lock(g_cableMutex);
    cableState() = std::move(setup);
}

// Puts back the initial setup without touching the store file; pointers handed out earlier stay
// valid.
void resetCablesForTests()
{
    CableSetup setup = chooseCables(std::nullopt);
    std::lock_guard<std::mutex> lock(g_cableMutex);
    cableState() = std::move(setup);
}

} // namespace vx
