// A model's size as the host's listing writes it: whole mebibytes below
// 1000 MiB, else gibibytes with one decimal, each rounded to the nearest
// value, an exact half to the even neighbour.

/** `value` rounded to a whole number, an exact half going to the even neighbour. */
function roundHalfEven(value: number): number {
  const floor = Math.floor(value);
  const rest = value - floor;
  if (rest > 0.5) return floor + 1;
  if (rest < 0.5) return floor;
  return floor % 2 === 0 ? floor : floor + 1;
}

// `value` with one decimal, as printf("%.1f") writes it: the exact binary
// value is rounded, so 0.15 (really 0.1499...) gives 0.1. toFixed does the
// same except on an exact half, which it rounds up: 0.25 gives 0.3, not 0.2.
// An exact half at the tenths is always an odd number of quarters (a tenth
// and a half is not a binary fraction otherwise), and four times a number is
// exact.
function oneDecimal(value: number): string {
  const quarters = value * 4;
  if (!Number.isInteger(quarters) || quarters % 2 === 0) return value.toFixed(1);
  return (roundHalfEven(quarters * 2.5) / 10).toFixed(1);
}

export function sizeText(bytes: number): string {
  const mebibytes = bytes / 1048576;
  return mebibytes >= 1000 ? `${oneDecimal(mebibytes / 1024)} GB` : `${roundHalfEven(mebibytes)} MB`;
}
