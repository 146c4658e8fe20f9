#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

/// One clock entry: the two bytes of the MPSSE clock divisor as two-digit hex texts.
/// With the 60 MHz base clock, TCK = 60 MHz / (2 * (1 + divisor)).
struct Freq {
    std::string name;
    std::string hight_value; ///< high byte of the divisor
    std::string low_value; ///< low byte of the divisor

    bool operator==(const Freq &o) const
    {
        return name == o.name && hight_value == o.hight_value && low_value == o.low_value;
    }
    bool operator!=(const Freq &o) const { return !(*this == o); }
};

/// The JTAG clock table. Never instantiated.
class Frequency {
public:
    Frequency() = delete;
    using Freq = vx::Freq;

    static inline const std::string _30M = "30MHz";
    static inline const std::string _15M = "15MHz";
    static inline const std::string _10M = "10MHz";
    static inline const std::string _2_5M = "2.5MHz";
    static inline const std::string _2M = "2MHz";
    static inline const std::string _1_5M = "1.5MHz";
    static inline const std::string _900K = "0.9MHz";
    static inline const std::string _750K = "0.75MHz";
    static inline const std::string _100K = "0.1MHz";
    static inline const std::string _20K = "0.02MHz";

    /// Clock text -> entry, ten entries.
    static const std::map<std::string, Freq> &FREQ_MAP();

    /// @return the entry stored under exactly @p freq (case and blanks count), or none.
    static std::optional<Freq> get(const std::string &freq);
};

/// Named arguments of the Cable constructor, with their defaults.
struct CableArgs {
    int index = 0;
    std::string frequency = Frequency::_2M;
    int location = 0;
    std::string type_cable = "Quarnel USB Cable(FT2CH)"; ///< Cable::type_FTDI
    std::optional<std::string> name; ///< none or empty: the default name
    std::string channel = "A"; ///< enters only the default name
};

/// Describes one JTAG cable to open.
class Cable {
public:
    static inline const std::string type_FTDI = "Quarnel USB Cable(FT2CH)";
    static inline const std::string type_LPT = "Parallel Port(LPT)";
    static inline const std::string type_Digilent = "Digilent USB Device";

    /// Positional construction; a name that is none or empty becomes "{type_cable}/{index}/{channel}".
    explicit Cable(int index = 0, std::string frequency = Frequency::_2M, int location = 0,
        std::string type_cable = type_FTDI, std::optional<std::string> name = std::nullopt,
        const std::string &channel = "A");
    /// Construction by name: `CableArgs a; a.index = 3; a.channel = "B"; Cable c(a);`
    explicit Cable(const CableArgs &args);

    /// Restores a stored description field by field (no default-name rule).
    static Cable restored(
        int index, int location, std::string frequency, std::string name, std::string type_cable);

    /// @return whether @p kind is one of the three cable kind texts.
    static bool isKnownKind(const std::string &kind);

    /// Text form: the cable kind.
    std::string toString() const { return type_cable; }

    bool operator==(const Cable &o) const;
    bool operator!=(const Cable &o) const { return !(*this == o); }

    /// Always null in this system: the open D2XX device lives in the programming object.
    std::nullptr_t handle = nullptr;
    int index = 0;
    int location = 0;
    std::string frequency;
    std::string name;
    std::string type_cable;

private:
    Cable(int index, int location, std::string frequency, std::string name, std::string type_cable, bool);
};

using CablePtr = std::shared_ptr<const Cable>;

// ---- local store "./data/output/{name}.uidb" ----

/// Folder of the local store, relative to the working folder.
inline const std::string LOCAL_STORE_FOLDER = "./data/output/";

/// @return whether @p name is a valid store name: 1 to 64 of letters, digits, '-' and '_'.
bool isValidStoreName(const std::string &name);
/// @return the path "./data/output/{name}.uidb".
/// @throws vx::ValueError for an invalid name.
std::string localStorePath(const std::string &name);

/// Writes @p data under @p name, atomically (temporary file, then rename). The folder is not created.
/// @throws vx::ValueError for an invalid name or a cable that would not read back (unknown kind,
///         out-of-range number, unknown clock text); vx::Error when the file cannot be written.
void save_to_local(const std::string &name, const Cable &data);

/// @return the cable stored under @p name, or @p res when no regular file is there.
/// @throws vx::ValueError for an invalid name; vx::FileFormatError (naming the file) when the
///         file cannot be read or is not a valid stored cable (schema, types, ranges, kind).
std::optional<Cable> read_from_local(const std::string &name, std::optional<Cable> res = std::nullopt);

/// The cable choice made at start-up from a stored cable (or none):
/// an LPT cable -> cables = [new default, stored]; an FTDI or Digilent cable -> [stored];
/// otherwise cable = a new default and cables = [cable].
struct CableSetup {
    CablePtr cable;
    std::vector<CablePtr> cables;
};
CableSetup chooseCables(const std::optional<Cable> &stored);

/// The current cable description (set by vx::initialise(); a default cable before that).
CablePtr cable();
/// The cable descriptions on offer (one or two entries).
std::vector<CablePtr> cables();
/// Sets cable()/cables() from the store entry "cable" (what vx::initialise() does).
/// @throws vx::FileFormatError as read_from_local.
void loadSavedCable();
/// Back to a default cable.
void resetCablesForTests();

} // namespace vx
