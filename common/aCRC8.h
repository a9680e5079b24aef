/*
 * aCRC8.h - the CRC-8 that checks each packet on a serial line: the Dallas/
 * Maxim 1-Wire code (polynomial 0x31 taken least significant bit first,
 * initial value 0, no final inversion; "123456789" gives 0xA1).
 */
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t crc8_update(uint8_t crc, uint8_t byte);
/* The crc of the bytes, starting from 0. */
uint8_t crc8_create(const uint8_t* bytes, size_t length);
bool crc8_check(const uint8_t* bytes, size_t length, uint8_t crc);
