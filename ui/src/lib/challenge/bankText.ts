// The bank's challenge text as a small tree: FinTS lets a bank format it with
// a handful of tags (<b>, <i>, <u>, <br>, <p>, <ul>, <ol>, <li>), which are
// shown as formatting. Only these tags, written without attributes, are
// tags; everything else (other tags, attributes, entities) stays text. The
// tree is plain data that the page builds elements from one by one: the text
// never reaches the page as markup.

export type BankTag = 'b' | 'i' | 'u' | 'br' | 'p' | 'ul' | 'ol' | 'li';
export interface BankElement {
	tag: BankTag;
	children: BankNode[];
}
export type BankNode = string | BankElement;

const TAGS = new Set<string>(['b', 'i', 'u', 'br', 'p', 'ul', 'ol', 'li']);
// A tag of the subset as the bank writes it: "<b>", "</b>", "<br>", "<br/>", "<br />".
const TOKEN = /<(\/?)([a-zA-Z]+)\s*(\/?)>/g;
/** Deeper nesting stays text (a hostile text could nest without end). */
const MAX_DEPTH = 16;

const isList = (e: BankElement) => e.tag === 'ul' || e.tag === 'ol';

/** Parses `text` into nodes; a tag left open ends with the text. */
export function parseBankText(text: string): BankNode[] {
	const root: BankElement = { tag: 'p', children: [] };
	const stack: BankElement[] = [root];
	const top = () => stack[stack.length - 1];

	// A list holds items only: anything else put into it starts one.
	const container = (): BankElement => {
		const parent = top();
		if (parent === root || !isList(parent)) return parent;
		const item: BankElement = { tag: 'li', children: [] };
		parent.children.push(item);
		stack.push(item);
		return item;
	};
	const addText = (s: string) => {
		if (s === '') return;
		if (top() !== root && isList(top()) && s.trim() === '') return;
		const children = container().children;
		const last = children.length - 1;
		if (typeof children[last] === 'string') children[last] += s;
		else children.push(s);
	};
	// Closes the open elements from the top down to and with stack[at].
	const closeFrom = (at: number) => {
		stack.length = at;
	};
	const openList = (): number => {
		for (let i = stack.length - 1; i > 0; i--) if (isList(stack[i])) return i;
		return -1;
	};
	const openIndex = (tag: BankTag, stopAtList = false): number => {
		for (let i = stack.length - 1; i > 0; i--) {
			if (stack[i].tag === tag) return i;
			if (stopAtList && isList(stack[i])) return -1;
		}
		return -1;
	};

	const open = (tag: BankTag): boolean => {
		if (tag === 'br') {
			container().children.push({ tag, children: [] });
			return true;
		}
		if (stack.length > MAX_DEPTH) return false;
		if (tag === 'li') {
			const list = openList();
			if (list < 0) return false;
			closeFrom(list + 1);
		} else if (tag === 'p') {
			// A paragraph ends the one still open (within the same list item).
			const p = openIndex('p', true);
			if (p > 0) closeFrom(p);
		}
		const element: BankElement = { tag, children: [] };
		(tag === 'li' ? top() : container()).children.push(element);
		stack.push(element);
		return true;
	};
	const close = (tag: BankTag): boolean => {
		if (tag === 'br') return false;
		const at = openIndex(tag);
		if (at < 0) return false;
		closeFrom(at);
		return true;
	};
	const tag = (slash: string, name: string, selfClosing: string): boolean => {
		if (!TAGS.has(name)) return false;
		if (selfClosing) return name === 'br' && slash === '' && open('br');
		return slash ? close(name as BankTag) : open(name as BankTag);
	};

	let from = 0;
	for (const m of text.matchAll(TOKEN)) {
		const [whole, slash, name, selfClosing] = m;
		addText(text.slice(from, m.index));
		from = m.index + whole.length;
		if (!tag(slash, name.toLowerCase(), selfClosing)) addText(whole);
	}
	addText(text.slice(from));
	return root.children;
}
