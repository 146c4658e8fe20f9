#pragma once

#include "emulator/bled112/dongle_wire.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QByteArray>
#include <QList>

#include <cstdint>

namespace ble::emu::dongle {

/// @return the address @p peer advertises with, as it travels (all zero if its text is no address).
wire::Address wireAddress(const PeripheralConfig &peer);

/**
 * What the dongle hears in one round of a scan: the payload of each gap_scan_response, in order.
 * Every peripheral but @p connectedPeer advertises its flags and name, or with
 * PeripheralConfig::nameInScanResponse its flags only, the name following in a scan response
 * that only @p active scanning asks for. Limited and general discovery hear only devices whose
 * flags say they are discoverable so.
 * @param discoverMode the mode of gap_discover.
 * @param connectedPeer index of the peripheral on the link (it no longer advertises), or -1.
 */
QList<QByteArray> scanRound(
    const QList<PeripheralConfig> &peers, std::uint8_t discoverMode, bool active, int connectedPeer);

} // namespace ble::emu::dongle
