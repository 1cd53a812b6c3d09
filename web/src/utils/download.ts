/** Hands a link to the browser's download under the given name (the browser fetches it itself). */
export function saveLink(href: string, fileName: string): void {
  const a = document.createElement('a')
  a.href = href
  a.download = fileName
  a.rel = 'noopener'
  a.style.display = 'none'
  document.body.appendChild(a)
  try {
    a.click()
  } finally {
    a.remove()
  }
}

/** Hands a file to the browser's download. */
export function saveBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob)
  try {
    saveLink(url, fileName)
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 0)
  }
}

/** Today's local date as YYYYMMDD, the date part of download names. */
export function downloadDateStamp(): string {
  const d = new Date()
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`
}

/**
 * The file name of a "Content-Disposition" header: the UTF-8 "filename*" form, else a
 * plain "filename"; "" when there is none or it does not decode.
 */
export function dispositionFileName(header: string | null | undefined): string {
  const text = header ?? ''
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(text)
  if (star) {
    try {
      return decodeURIComponent(star[1].trim())
    } catch {
      return ''
    }
  }
  const plain = /filename\s*=\s*"?([^";]+)"?/i.exec(text)
  return plain ? plain[1].trim() : ''
}
