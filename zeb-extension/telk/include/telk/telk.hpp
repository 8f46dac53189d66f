// libtelk's shared pieces: the SPI connection of the registry functions.
#pragma once

#include <memory>

#include "zeb/spi/spi.hpp"

namespace telk {

// An atomic SPI connection for the registry functions; a failed connect is
// reported as "tElK error while try SPI connect, err_code: {code}".
std::unique_ptr<zeb::spi::SpiContext> spi_start();

}  // namespace telk
