/*
 * Names the codes the JTAG layer uses. The FPGA instructions appear twice, as hex strings inside a
 * struct and as integers at namespace scope; the cable and slave-SPI tables hold mostly strings.
 * The strings are hexadecimal, so "10" means 16. A code has meaning only together with its table:
 * "11" is READ_ID_CODE to the FPGA but a command that clocks bytes out to the cable chip.
 */
#pragma once

#include <string>

/// Fixed code tables of the JTAG layer: the FPGA's JTAG instructions, the MPSSE command
/// bytes of the FTDI cable chip and the FPGA's slave-SPI codes. Instruction codes travel as
/// two upper-case hex digits, the form writeInst() takes.
namespace instrctions {

/// FPGA JTAG instructions (8-bit instruction register). Never instantiated.
struct JTAG {
    JTAG() = delete;

    // Being inline, each string is one object shared by the whole program, built during start-up.
    // The initialiser of a static object in another source file may run before that, if it reaches
    // these strings through a function call.
    static inline const std::string BYPASS = "00";
    static inline const std::string INTEST_INST = "01";
    static inline const std::string ISC_NOOP = "02";
    static inline const std::string ISC_READ = "03";
    static inline const std::string EXTEST_INST = "04";
    static inline const std::string ISC_ERASE = "05";
    static inline const std::string ISC_PROGRAM_DONE = "08";
    static inline const std::string ERASE_DONE = "09";
    static inline const std::string ISC_ADDR_SFHIT = "0F";
    static inline const std::string WRITE_CONTROL_REGISTER = "10";
    static inline const std::string READ_ID_CODE = "11";
    static inline const std::string INIT_ADDRESS = "12";
    static inline const std::string READ_USER_CODE = "13";
    static inline const std::string ISC_ENABLE = "15";
    static inline const std::string JTAG_PROGRAM_SPI_FLASH = "16";
    static inline const std::string FAST_PROGRAM = "17";
    static inline const std::string WRITE_ADDR = "18";
    static inline const std::string E_PROGRAM_KEY = "21";
    static inline const std::string E_PROGRAM_MFG_DATA = "22";
    static inline const std::string E_PROGRAME_KEY_SECUIRITY = "23";
    static inline const std::string E_PROGRAM_EFUSE = "24";
    static inline const std::string E_READ_KEY = "25";
    static inline const std::string E_READ_MFG_DATA = "26";
    static inline const std::string E_READ_STATE = "27";
    static inline const std::string E_PROGRAM_KEY2 = "29";
    static inline const std::string ISC_DISABLE = "3A";
    static inline const std::string PROGRAM_INC_RTL = "3B";
    static inline const std::string REPROGRAM = "3C";
    static inline const std::string SCAN_2_SPI = "3D";
    static inline const std::string READ_STATUS_REGISTER = "41";
    static inline const std::string READ_CONTROL_REGISTER = "50";
    // Codes in this group cannot be derived from each other by a fixed offset: programming and
    // reading are 71 and 73 here, but 70 and 76 for the INFO pair.
    static inline const std::string JTAG_EF_INFO_PROGRAM = "70";
    static inline const std::string JTAG_EF_PROGRAM = "71";
    static inline const std::string JTAG_EF_READ = "73";
    static inline const std::string JTAG_EF_ERASE = "75";
    static inline const std::string JTAG_EF_INFO_READ = "76";
    static inline const std::string JTAG_EF_RST_MASS_EREASE_HL = "77";
    static inline const std::string JTAG_EF_2ND_ENABLE = "78";
    static inline const std::string JTAG_EF_2ND_DISABLE = "79";
    static inline const std::string JTAG_MCU_SEL = "7A";
    static inline const std::string JTAG_MFG_INST = "80";
    static inline const std::string DEFAULT = "FF";

    /// @param data instruction as hex text
    /// @return its bit text, four bits per hex digit, most significant first ("15" -> "00010101")
    /// @throws vx::ValueError when @p data is not hexadecimal
    static std::string binaryInst(const std::string &data);
};

// The same instructions as numbers.
constexpr int BYPASS = 0x00;
// These integers repeat the strings of struct JTAG, and nothing ties the two lists together at
// compile time, so a change to one must be made in the other. Inside the struct an unqualified
// name means the string, outside it the integer.
constexpr int INTEST_INST = 0x01;
constexpr int ISC_NOOP = 0x02;
constexpr int ISC_READ = 0x03;
constexpr int EXTEST_INST = 0x04;
constexpr int ISC_ERASE = 0x05;
constexpr int ISC_PROGRAM_DONE = 0x08;
constexpr int ERASE_DONE = 0x09;
constexpr int ISC_ADDR_SFHIT = 0x0F;
constexpr int WRITE_CONTROL_REGISTER = 0x10;
constexpr int READ_ID_CODE = 0x11;
constexpr int INIT_ADDRESS = 0x12;
constexpr int READ_USER_CODE = 0x13;
// Hex 15 is decimal 21; decimal 15 is ISC_ADDR_SFHIT (0x0F), which matters when these values are
// printed or compared as decimals.
constexpr int ISC_ENABLE = 0x15;
constexpr int JTAG_PROGRAM_SPI_FLASH = 0x16;
constexpr int FAST_PROGRAM = 0x17;
constexpr int WRITE_ADDR = 0x18;
constexpr int E_PROGRAM_KEY = 0x21;
constexpr int E_PROGRAM_MFG_DATA = 0x22;
constexpr int E_PROGRAME_KEY_SECUIRITY = 0x23;
constexpr int E_PROGRAM_EFUSE = 0x24;
constexpr int E_READ_KEY = 0x25;
constexpr int E_READ_MFG_DATA = 0x26;
constexpr int E_READ_STATE = 0x27;
constexpr int E_PROGRAM_KEY2 = 0x29;
constexpr int ISC_DISABLE = 0x3A;
constexpr int PROGRAM_INC_RTL = 0x3B;
constexpr int REPROGRAM = 0x3C;
constexpr int SCAN_2_SPI = 0x3D;
constexpr int READ_STATUS_REGISTER = 0x41;
constexpr int READ_CONTROL_REGISTER = 0x50;
constexpr int JTAG_EF_INFO_PROGRAM = 0x70;
constexpr int JTAG_EF_PROGRAM = 0x71;
constexpr int JTAG_EF_READ = 0x73;
constexpr int JTAG_EF_ERASE = 0x75;
constexpr int JTAG_EF_INFO_READ = 0x76;
constexpr int JTAG_EF_RST_MASS_EREASE_HL = 0x77;
constexpr int JTAG_EF_2ND_ENABLE = 0x78;
constexpr int JTAG_EF_2ND_DISABLE = 0x79;
constexpr int JTAG_MCU_SEL = 0x7A;
constexpr int JTAG_MFG_INST = 0x80;
constexpr int DEFAULT = 0xFF;

/// MPSSE command bytes and cable settings of the FTDI chip. Never instantiated.
/// The JTAG layer writes these byte values itself (see mpsse.h); this table names them.
struct FTDI {
    FTDI() = delete;

    static inline const std::string TURN_ON_DIVIDE_BY_FIVE_CLOCKING_CMD = "8B";
    // In the on/off pairs of this table the "off" code is the "on" code plus one: 96/97, 8C/8D and
    // 84/85.
    static inline const std::string TURN_ON_ADAPTIVE_CLOCKING_CMD = "96";
    static inline const std::string TURN_OFF_ADAPTIVE_CLOCKING_CMD = "97";
    static inline const std::string TURN_ON_THREE_PHASE_DATA_CLOCKING_CMD = "8C";
    static inline const std::string TURN_OFF_THREE_PHASE_DATA_CLOCKING_CMD = "8D";
    // This mask and the two mode values below are arguments for a bit-mode call, not bytes for the
    // command stream.
    static inline const std::string MPSSE_INTERFACE_MASK = "00";
    static inline const std::string RESET_MPSSE_INTERFACE = "00";
    static inline const std::string ENABLE_MPSSE_INTERFACE = "02";
    // Four digits, hence two bytes, unlike the one-byte codes around it.
    static inline const std::string DEVICE_OPENED_FLAG = "0001";
    // An integer in hertz, meant for arithmetic. It applies while the divide-by-five is on (60 MHz
    // / 5). The clock is this value / (2 * (1 + divisor)), so divisor 5 gives 1 MHz.
    static constexpr int BASE_CLOCK_FREQUENCY_12_MHZ = 12000000;
    // Deliberately invalid commands, used to synchronise: the chip answers with
    // BAD_COMMAND_RESPONSE and then the byte itself, so AA comes back as FA AA.
    static inline const std::string AA_ECHO_CMD_1 = "AA";
    static inline const std::string AB_ECHO_CMD_2 = "AB";
    static inline const std::string TURN_ON_LOOPBACK_CMD = "84";
    static inline const std::string TURN_OFF_LOOPBACK_CMD = "85";
    static inline const std::string BAD_COMMAND_RESPONSE = "FA";
    // The clocking codes below are built from bits. Adding 02 turns a byte command into its bit
    // command (10 to 12), and adding 08 turns MSB first into LSB first (11 to 19).
    static inline const std::string CLK_DATA_BYTES_OUT_ON_POS_CLK_MSB_FIRST_CMD = "10";
    static inline const std::string CLK_DATA_BYTES_OUT_ON_NEG_CLK_MSB_FIRST_CMD = "11";
    static inline const std::string CLK_DATA_BITS_OUT_ON_POS_CLK_MSB_FIRST_CMD = "12";
    static inline const std::string CLK_DATA_BITS_OUT_ON_NEG_CLK_MSB_FIRST_CMD = "13";
    static inline const std::string CLK_DATA_BYTES_IN_ON_POS_CLK_MSB_FIRST_CMD = "20";
    static inline const std::string CLK_DATA_BYTES_IN_ON_NEG_CLK_MSB_FIRST_CMD = "24";
    static inline const std::string CLK_DATA_BITS_IN_ON_POS_CLK_MSB_FIRST_CMD = "22";
    static inline const std::string CLK_DATA_BITS_IN_ON_NEG_CLK_MSB_FIRST_CMD = "26";
    static inline const std::string CLK_DATA_BYTES_OUT_ON_NEG_CLK_LSB_FIRST_CMD = "19";
    static inline const std::string CLK_DATA_BITS_OUT_ON_NEG_CLK_LSB_FIRST_CMD = "1B";
    static inline const std::string CLK_DATA_BYTES_IN_ON_POS_CLK_LSB_FIRST_CMD = "28";
    static inline const std::string CLK_DATA_BYTES_IN_ON_NEG_CLK_LSB_FIRST_CMD = "2C";
    static inline const std::string CLK_DATA_BITS_IN_ON_POS_CLK_LSB_FIRST_CMD = "2A";
    static inline const std::string CLK_DATA_BITS_IN_ON_NEG_CLK_LSB_FIRST_CMD = "2E";
    // Combines the separate write and read commands: 19 | 28 = 39 for bytes, and 1B | 2A = 3B for
    // bits.
    static inline const std::string CLK_DATA_BYTES_OUT_ON_NEG_CLK_IN_ON_POS_CLK_LSB_FIRST_CMD = "39";
    static inline const std::string CLK_DATA_BITS_OUT_ON_NEG_CLK_IN_ON_POS_CLK_LSB_FIRST_CMD = "3B";
    // The reading form differs only by the 20 bit (4B, 6B). Only that form produces an answer
    // byte, so choosing the wrong one shifts every later answer.
    static inline const std::string CLK_DATA_TMS_NO_READ_CMD = "4B";
    static inline const std::string CLK_DATA_TMS_READ_CMD = "6B";
    // Each "get" code is its "set" code plus one. A "set" needs a value byte and a direction byte
    // after it; a "get" takes none and answers with one byte.
    static inline const std::string SET_LOW_BYTE_DATA_BITS_CMD = "80";
    static inline const std::string GET_LOW_BYTE_DATA_BITS_CMD = "81";
    static inline const std::string SET_HIGH_BYTE_DATA_BITS_CMD = "82";
    static inline const std::string GET_HIGH_BYTE_DATA_BITS_CMD = "83";
    // Only the opcode. Two divisor bytes must follow, low byte first, or the chip takes the next
    // command as the missing divisor.
    static inline const std::string SET_CLOCK_FREQUENCY_CMD = "86";
    // Adds no answer of its own; it makes the chip send buffered answers now instead of holding
    // them until the latency timer runs out.
    static inline const std::string SEND_ANSWER_BACK_IMMEDIATELY_CMD = "87";
    // Lengths are sent minus one. For 20 clocks, 8F with length 1 gives 16 and 8E with length 3
    // gives the other 4.
    static inline const std::string CLK_FOR_NUM_CLOCKS_NO_DATA_BYTES_CMD = "8E";
    static inline const std::string CLK_FOR_TIMES_EIGHT_CLOCKS_NO_DATA_BYTES_CMD = "8F";
    static inline const std::string CLK_FOR_TIMES_EIGHT_CLOCKS_GPIOL2_HIGH_NO_DATA_BYTES_CMD = "98";
    static inline const std::string CLK_FOR_TIMES_EIGHT_CLOCKS_GPIOL2_LOW_NO_DATA_BYTES_CMD = "99";
};

/// The FPGA's slave-SPI command codes (each equal to a JTAG code). Never instantiated.
struct SSPI {
    SSPI() = delete;

    // Some names differ from the JTAG entry with the same code: clear_sram is ISC_ERASE, qual is
    // ISC_ENABLE, unqual is ISC_DISABLE and write_setup is PROGRAM_INC_RTL.
    static inline const std::string clear_sram = "05";
    static inline const std::string read_id = "11";
    static inline const std::string init_addr = "12";
    static inline const std::string read_user_code = "13";
    static inline const std::string read_status = "41";
    static inline const std::string qual = "15";
    static inline const std::string program_spi = "16";
    static inline const std::string unqual = "3A";
    static inline const std::string write_setup = "3B";
    static inline const std::string reprogram = "3C";
    // Matches JTAG::DEFAULT, not JTAG::ISC_NOOP, which is "02".
    static inline const std::string noop = "FF";
};

} // namespace instrctions
