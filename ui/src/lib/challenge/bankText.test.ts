// The bank's formatting subset: which tags become elements, how an untidy
// text is mended, and that everything else stays exactly the text it was.
import { describe, expect, it } from 'vitest';
import { parseBankText, type BankNode, type BankTag } from './bankText';

const el = (tag: BankTag, ...children: BankNode[]) => ({ tag, children });

describe('parseBankText', () => {
	it.each<[string, string, BankNode[]]>([
		['plain text', 'TAN für Überweisung', ['TAN für Überweisung']],
		['empty', '', []],
		[
			'each tag of the subset',
			'<b>fett</b><i>kursiv</i><u>unter</u>',
			[el('b', 'fett'), el('i', 'kursiv'), el('u', 'unter')]
		],
		[
			'line breaks in every spelling',
			'a<br>b<br/>c<BR />d',
			['a', el('br'), 'b', el('br'), 'c', el('br'), 'd']
		],
		['upper-case tags', '<B>Auftrag</B>', [el('b', 'Auftrag')]],
		['nesting', '<b>Betrag <i>12,00 EUR</i></b>', [el('b', 'Betrag ', el('i', '12,00 EUR'))]],
		[
			'paragraphs, a new one ending the last',
			'<p>Eins<p>Zwei</p>Drei',
			[el('p', 'Eins'), el('p', 'Zwei'), 'Drei']
		],
		[
			'lists, an item ending the last, blanks between items dropped',
			'<ul>\n<li>IBAN<li>Betrag</li>\n</ul><ol><li>a</li></ol>',
			[el('ul', el('li', 'IBAN'), el('li', 'Betrag')), el('ol', el('li', 'a'))]
		],
		[
			'text in a list goes into an item',
			'<ul>lose<li>x</ul>',
			[el('ul', el('li', 'lose'), el('li', 'x'))]
		],
		['an item outside a list stays text', '<li>x</li>', ['<li>x</li>']],
		['a tag left open ends with the text', '<b>offen', [el('b', 'offen')]],
		['a closing tag closes what it encloses', '<b>a<i>b</b>c', [el('b', 'a', el('i', 'b')), 'c']],
		['a closing tag without its opening stays text', 'a</b>b', ['a</b>b']],
		['a tag with attributes stays text', '<b class="x">a</b>', ['<b class="x">a</b>']],
		[
			'other tags and entities stay text',
			'<img src=x onerror=alert(1)><script>x</script>&amp;<a href="y">z</a>',
			['<img src=x onerror=alert(1)><script>x</script>&amp;<a href="y">z</a>']
		],
		['a self-closing tag other than a line break stays text', '<b/>x', ['<b/>x']],
		['a closing line break stays text', 'a</br>b', ['a</br>b']],
		['a broken tag stays text', '<b x<i>y', ['<b x', el('i', 'y')]]
	])('%s', (_name, text, expected) => {
		expect(parseBankText(text)).toEqual(expected);
	});

	it('nests no deeper than it must show: the rest stays text', () => {
		const nodes = parseBankText('<b>'.repeat(100) + 'x');
		let depth = 0;
		let node: BankNode | undefined = nodes[0];
		while (node !== undefined && typeof node !== 'string') {
			depth++;
			node = node.children[0];
		}
		expect(depth).toBeLessThan(20);
		expect(JSON.stringify(nodes)).toContain('<b><b>');
	});
});
