#include "jtag/mpsse.h"

#include <algorithm>
#include <array>

namespace mpsse {

namespace {

struct Shape {
    std::size_t params; ///< bytes after the opcode (lengths, TMS or bit data, GPIO values)
    bool payload; ///< byte data of Len + 1 bytes follows the params
    std::size_t answer; ///< fixed answer bytes (byte reads are added from the length)
    bool byteRead; ///< answers Len + 1 bytes
};

constexpr Shape shapeOf(std::uint8_t op)
{
    if ((op & 0x80) == 0) {
        const bool reads = op & kOpReadTdo;
        const bool writes = op & kOpWriteTdi;
        if (op & kOpWriteTms)
            return { 2, false, reads ? 1u : 0u, false };
        if (op & kOpBitMode)
            return { writes ? 2u : 1u, false, reads ? 1u : 0u, false };
        if (reads || writes)
            return { 2, writes, 0, reads };
        return { 0, false, 0, false }; // undefined opcode: no known shape
    }
    switch (op) {
    case kSetLowByte:
    case kSetHighByte:
    case kSetDivisor:
    case kClockBytes:
    case 0x98:
    case 0x99:
    case 0x9C:
    case 0x9D:
    case 0x9E:
        return { 2, false, 0, false };
    case kGetLowByte:
    case kGetHighByte:
        return { 0, false, 1, false };
    case kClockBits:
        return { 1, false, 0, false };
    case kLoopbackOn:
    case kLoopbackOff:
    case kSendImmediate:
    case 0x88:
    case 0x89:
    case kDivideBy5Off:
    case kDivideBy5On:
    case kThreePhaseOn:
    case kThreePhaseOff:
    case 0x94:
    case 0x95:
    case kAdaptiveOn:
    case kAdaptiveOff:
        return { 0, false, 0, false };
    default:
        // Bad command: the chip echoes 0xFA and the opcode.
        return { 0, false, 2, false };
    }
}

// Looked up for every command of every write: a table, not the switch.
constexpr std::array<Shape, 256> kShapes = [] {
    std::array<Shape, 256> t {};
    for (int op = 0; op < 256; ++op)
        t[static_cast<std::size_t>(op)] = shapeOf(static_cast<std::uint8_t>(op));
    return t;
}();

} // namespace

void AnswerCounter::reset()
{
    m_stage = Stage::Opcode;
    m_paramsWanted = m_paramsHave = m_payloadLeft = 0;
}

std::size_t AnswerCounter::finishParams()
{
    const Shape &s = kShapes[m_opcode];
    std::size_t answers = s.answer;
    const std::size_t len = s.params == 2 ? m_paramValue + 1u : 0u;
    if (s.byteRead)
        answers += len;
    if (s.payload) {
        m_payloadLeft = len;
        m_stage = Stage::Payload;
    } else {
        m_stage = Stage::Opcode;
    }
    return answers;
}

std::size_t AnswerCounter::feed(const std::uint8_t *data, std::size_t size)
{
    std::size_t answers = 0;
    std::size_t i = 0;
    while (i < size) {
        switch (m_stage) {
        case Stage::Opcode: {
            const std::uint8_t op = data[i++];
            const Shape &s = kShapes[op];
            if (size - i >= s.params) {
                // The whole command head is here, as it nearly always is: count it and skip
                // its data in one go.
                const std::size_t len = s.params == 2 ? (data[i] | (data[i + 1] << 8)) + 1u : 0u;
                i += s.params;
                answers += s.answer + (s.byteRead ? len : 0);
                if (s.payload) {
                    const std::size_t take = std::min(len, size - i);
                    i += take;
                    if (take < len) {
                        m_payloadLeft = len - take;
                        m_stage = Stage::Payload;
                    }
                }
                break;
            }
            m_opcode = op;
            m_paramsWanted = s.params;
            m_paramsHave = 0;
            m_paramValue = 0;
            m_stage = Stage::Params;
            break;
        }
        case Stage::Params:
            m_paramValue |= static_cast<std::size_t>(data[i++]) << (8 * m_paramsHave++);
            if (m_paramsHave == m_paramsWanted)
                answers += finishParams();
            break;
        case Stage::Payload: {
            const std::size_t take = std::min(m_payloadLeft, size - i);
            i += take;
            m_payloadLeft -= take;
            if (m_payloadLeft == 0)
                m_stage = Stage::Opcode;
            break;
        }
        }
    }
    return answers;
}

} // namespace mpsse
