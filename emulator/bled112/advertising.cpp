/*
 * Builds the payloads of one scan round. scanRound first settles whether the discovery mode can
 * hear these devices, then turns each peripheral that is not on the link into one or two reports,
 * whose data is made of AD structures. It keeps no state, so the caller passes mode, scan type and
 * connected index every round.
 */
#include "emulator/bled112/advertising.h"

namespace ble::emu::dongle {

using namespace wire;

namespace {

constexpr std::uint8_t AD_FLAGS = 0x01;
constexpr std::uint8_t AD_COMPLETE_NAME = 0x09;
constexpr std::uint8_t AD_FLAG_LIMITED = 0x01;
constexpr std::uint8_t AD_FLAG_GENERAL = 0x02;
/// General discoverable, no BR/EDR: what the simulated devices advertise.
constexpr std::uint8_t ADVERTISED_FLAGS = 0x06;

QByteArray adStructure(std::uint8_t type, const QByteArray &value)
{
    // The length byte counts the type byte and the value but not itself: the flags value 0x06
    // becomes 02 01 06.
    return Fields().u8(std::uint8_t(value.size() + 1)).u8(type).bytes() + value;
}

} // namespace

Address wireAddress(const PeripheralConfig &peer)
{
    return addressFromText(peer.address).value_or(Address {});
}

QList<QByteArray> scanRound(
    const QList<PeripheralConfig> &peers, std::uint8_t discoverMode, bool active, int connectedPeer)
{
    QList<QByteArray> reports;
    const std::uint8_t wanted = discoverMode == gap::DISCOVER_LIMITED ? AD_FLAG_LIMITED
        : discoverMode == gap::DISCOVER_GENERIC                       ? AD_FLAG_LIMITED | AD_FLAG_GENERAL
                                                                      : 0;
    // Limited discovery wants 0x01, which 0x06 lacks, so it hears nothing; generic wants 0x03 and
    // matches on 0x02. A mask of 0 filters nothing.
    if (wanted && !(ADVERTISED_FLAGS & wanted))
        return reports;
    for (int i = 0; i < peers.size(); ++i) {
        if (i == connectedPeer)
            continue;
        const PeripheralConfig &cfg = peers.at(i);
        const QByteArray flags = adStructure(AD_FLAGS, QByteArray(1, char(ADVERTISED_FLAGS)));
        const QByteArray name = adStructure(AD_COMPLETE_NAME, cfg.name.toUtf8());
        const auto report = [&](std::uint8_t packetType, const QByteArray &data) {
            reports.append(Fields()
                               .i8(std::int8_t(cfg.rssi))
                               .u8(packetType)
                               .address(wireAddress(cfg))
                               .u8(cfg.addressType)
                               .u8(NOT_BONDED)
                               .array(data));
        };
        report(gap::PACKET_ADV_IND, cfg.nameInScanResponse ? flags : flags + name);
        // In a passive scan the name of such a peripheral appears in no report.
        if (cfg.nameInScanResponse && active)
            report(gap::PACKET_SCAN_RSP, name);
    }
    return reports;
}

} // namespace ble::emu::dongle
