// Arrow keys in a table of controls, one or more per row: ↑/↓ move a row,
// Home/End to the first and last row, ←/→ between a row's controls. Only the
// current row's controls are in the Tab order, so Tab leaves the table.

/** Where a key moves focus from (`row`, `column`) in a table of `rows` × `columns`; null for another key. */
export function tableMove(
	key: string,
	row: number,
	column: number,
	rows: number,
	columns: number
): { row: number; column: number } | null {
	const last = Math.max(rows - 1, 0);
	switch (key) {
		case 'ArrowDown':
			return { row: Math.min(row + 1, last), column };
		case 'ArrowUp':
			return { row: Math.max(row - 1, 0), column };
		case 'Home':
			return { row: 0, column };
		case 'End':
			return { row: last, column };
		case 'ArrowRight':
			return { row, column: Math.min(column + 1, columns - 1) };
		case 'ArrowLeft':
			return { row, column: Math.max(column - 1, 0) };
		default:
			return null;
	}
}

/**
 * A row's place as a screen reader is to say it ("Zeile 2 von 5"): this web
 * view's tables report every row of controls as the first.
 */
export function rowPosition(row: number, rows: number): string {
	return `Zeile ${row + 1} von ${rows}`;
}
