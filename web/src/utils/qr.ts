// QR codes of signing links, drawn as one SVG path.

import qrcode from 'qrcode-generator'

/**
 * The dark modules of the QR code of a text, row by row. The text is encoded
 * as UTF-8 bytes: the generator's own conversion keeps only the low byte of
 * each character, which would garble anything beyond ASCII.
 */
export function qrModules(text: string): boolean[][] {
  const bytes = new TextEncoder().encode(text)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  const qr = qrcode(0, 'M')
  qr.addData(binary, 'Byte')
  qr.make()
  const n = qr.getModuleCount()
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)))
}

/** An SVG path of unit squares for the dark modules, offset by a quiet zone. */
export function qrPath(modules: boolean[][], quiet = 4): string {
  const parts: string[] = []
  modules.forEach((row, r) => {
    let c = 0
    while (c < row.length) {
      if (!row[c]) {
        c++
        continue
      }
      // One rectangle per run of dark modules in a row keeps the path short.
      let end = c
      while (end < row.length && row[end]) end++
      parts.push(`M${c + quiet} ${r + quiet}h${end - c}v1h${c - end}z`)
      c = end
    }
  })
  return parts.join('')
}
