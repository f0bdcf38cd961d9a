// Draws the application icon (a gold hexagon ring around a violet core on a
// dark rounded square, the page's brand mark) and writes icons/32x32.png,
// icons/128x128.png, icons/128x128@2x.png, icons/icon.ico, icons/icon.icns
// and the 16 x 16 RGBA default window icon as src/shell/default_icon.cpp.
// Run by hand after changing the design: node tools/make_icons.mjs
import { writeFileSync, mkdirSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

const background = [0x14, 0x14, 0x1c];
const gold = [0xff, 0xd7, 0x00];
const violet = [0x7b, 0x3f, 0xe4];

// Pointy-top hexagon of circumradius r around the origin.
const inHexagon = (x, y, r) => {
  const ax = Math.abs(x), ay = Math.abs(y);
  return ax <= (r * Math.sqrt(3)) / 2 && ay <= r - ax / Math.sqrt(3);
};
const inRoundedSquare = (x, y, half, corner) => {
  const dx = Math.max(Math.abs(x) - (half - corner), 0);
  const dy = Math.max(Math.abs(y) - (half - corner), 0);
  return dx * dx + dy * dy <= corner * corner;
};

// The colour at a point of the unit square centred on the origin, or null.
const sample = (x, y) => {
  if (!inRoundedSquare(x, y, 0.5, 0.2)) return null;
  if (inHexagon(x, y, 0.2)) return violet;
  if (inHexagon(x, y, 0.4) && !inHexagon(x, y, 0.29)) return gold;
  return background;
};

// RGBA pixels, 4 x 4 samples per pixel.
const draw = (size) => {
  const pixels = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const c = sample((px + (sx + 0.5) / n) / size - 0.5, (py + (sy + 0.5) / n) / size - 0.5);
          if (c) { r += c[0]; g += c[1]; b += c[2]; a += 1; }
        }
      }
      const o = (py * size + px) * 4;
      pixels[o] = a ? Math.round(r / a) : 0;
      pixels[o + 1] = a ? Math.round(g / a) : 0;
      pixels[o + 2] = a ? Math.round(b / a) : 0;
      pixels[o + 3] = Math.round((255 * a) / (n * n));
    }
  }
  return pixels;
};

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

const png = (size) => {
  const pixels = draw(size);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) pixels.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
};

// ICO with PNG images inside (Windows Vista and later read them).
const ico = (sizes) => {
  const images = sizes.map(png);
  const head = Buffer.alloc(6 + 16 * sizes.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(sizes.length, 4);
  let offset = head.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(images[i].length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([head, ...images]);
};

// ICNS with PNG images: icp4 16, icp5 32, ic07 128, ic08 256, ic09 512.
const icns = (entries) => {
  const parts = entries.map(([type, size]) => {
    const data = png(size);
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
};

mkdirSync(join(root, 'icons'), { recursive: true });
writeFileSync(join(root, 'icons/32x32.png'), png(32));
writeFileSync(join(root, 'icons/128x128.png'), png(128));
writeFileSync(join(root, 'icons/128x128@2x.png'), png(256));
writeFileSync(join(root, 'icons/icon.png'), png(512));
writeFileSync(join(root, 'icons/icon.ico'), ico([16, 24, 32, 48, 64, 256]));
writeFileSync(join(root, 'icons/icon.icns'), icns([['icp4', 16], ['icp5', 32], ['ic07', 128], ['ic08', 256], ['ic09', 512]]));

const small = draw(16);
const rows = [];
for (let y = 0; y < 16; y++) {
  rows.push('    ' + Array.from(small.subarray(y * 64, (y + 1) * 64), (b) => '0x' + b.toString(16).padStart(2, '0')).join(', ') + ',');
}
writeFileSync(join(root, 'src/shell/default_icon.cpp'), `// The 16 x 16 RGBA default window icon, drawn by tools/make_icons.mjs from
// the application's icon. Rows from the top, four bytes per pixel.
#include "shell/config.hpp"

namespace zozide::shell {

const std::array<unsigned char, default_icon_size * default_icon_size * 4> default_icon_rgba = {
${rows.join('\n')}
};

}  // namespace zozide::shell
`);
