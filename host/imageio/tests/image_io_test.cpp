// TIFF output in strips: at least 64 KiB each (or the whole image), the last
// one partial, and every pixel read back as written (saturated to the depth).
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/imageio/image_io.h"

namespace quellmark_host {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, made before the body and deleted after it. The fixture's
// address is part of the name, so two fixtures alive at once in a process cannot share a folder.
class TiffStrips : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("quellmark_host_tiff_" +
                   std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a folder that cannot be removed does not fail
        // the test.
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    fs::path folder_;
};

TEST_F(TiffStrips, AtLeast64KiBAndEveryPixelBack) {
    const struct {
        std::size_t width, height;
        // At 1000x70, 16-bit rows take 2000 bytes: 33 rows make 66000, so the strips hold 33, 33
        // and 4 rows. In 8 bits it is 66 and 4. The other three images stay under 64 KiB and fit
        // one strip.
        int bits;
    } cases[] = {{1000, 70, 16}, {1000, 70, 8}, {10, 10, 16}, {3999, 3, 16}, {1, 8000, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::to_string(c.bits) + "-bit");
        Image image;
        image.width = c.width;
        image.height = c.height;
        image.bitDepth = c.bits;
        image.format = ImageFormat::kTiff;
        image.pixels.resize(c.width * c.height);
        // Values run from -2000 to 67999, past both ends of even the 16-bit range, so saturation
        // is exercised at either depth.
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] =
                static_cast<int>((i * 2654435761u) % 70000u) - 2000;  // some out of range
        const std::string path = (folder_ / "out.tif").string();
        WriteImage(image, path, ImageFormat::kTiff, true);

        // "c": the strips as stored, not chopped into small ones for reading.
        TIFF* tiff = TIFFOpen(path.c_str(), "rc");
        ASSERT_NE(tiff, nullptr);
        uint32_t rowsPerStrip = 0;
        ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip));
        const std::size_t rowBytes = c.width * static_cast<std::size_t>(c.bits / 8);
        const std::size_t stripBytes = rowsPerStrip * rowBytes;
        if (rowsPerStrip < c.height) {
            EXPECT_GE(stripBytes, kMinTiffStripBytes);
            // One row fewer must fall below the minimum: 32 rows of 2000 bytes are only 64000.
            EXPECT_LT(stripBytes - rowBytes, kMinTiffStripBytes) << "no larger than needed";
        } else {
            EXPECT_EQ(rowsPerStrip, c.height);
        }
        // Division rounded up counts the partial strip: (70 + 33 - 1) / 33 = 3.
        EXPECT_EQ(TIFFNumberOfStrips(tiff), (c.height + rowsPerStrip - 1) / rowsPerStrip);
        TIFFClose(tiff);

        const Image back = ReadImage(path);
        // The size is asserted before the loop below indexes back.pixels by the written image's
        // count.
        ASSERT_EQ(back.width, c.width);
        ASSERT_EQ(back.height, c.height);
        EXPECT_EQ(back.bitDepth, c.bits);
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            ASSERT_EQ(back.pixels[i], SaturatePixel(image.pixels[i], c.bits)) << "pixel " << i;
    }
}

}  // namespace
}  // namespace quellmark_host
