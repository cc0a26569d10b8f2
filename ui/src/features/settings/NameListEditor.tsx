// Editor of one list of JSON property names: the built-in names (locked), the list's own names
// (removable), and a field that adds a name.
import { useState } from 'react';
import { Lock, X } from 'lucide-react';
import { Button } from '../../components/ui/Button';
import { Chip } from '../../components/ui/Chip';
import { InlineNotice } from '../../components/ui/InlineNotice';
import { TextField } from '../../components/ui/TextField';
import { Tooltip } from '../../components/ui/Tooltip';
import { addPropertyName } from './payloadSettings';

export interface NameListEditorProps {
  builtInNames: readonly string[];
  names: readonly string[];
  onChange(names: string[]): void;
  /** The accessible name of the field, e.g. "New bucket property". */
  inputLabel: string;
  /** The accessible name of the add button, e.g. "Add bucket property". */
  addLabel: string;
}

export function NameListEditor({ builtInNames, names, onChange, inputLabel, addLabel }: NameListEditorProps) {
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);

  const add = () => {
    const result = addPropertyName(names, draft);
    if ('error' in result) {
      setError(result.error);
      return;
    }
    onChange(result.names);
    setDraft('');
    setError(null);
  };

  return (
    <div className="flex w-full flex-col gap-2">
      {(builtInNames.length > 0 || names.length > 0) && (
        <div className="flex flex-wrap gap-1.5">
          {builtInNames.map((name) => (
            <Tooltip key={`built-in-${name}`} content="Built-in name, always included">
              <Chip className="opacity-60" tabIndex={0}>
                <Lock aria-hidden="true" className="size-3" />
                {name}
              </Chip>
            </Tooltip>
          ))}
          {names.map((name) => (
            <Chip key={name} color="primary" className="pr-1">
              {name}
              <button
                type="button"
                aria-label={`Remove ${name}`}
                onClick={() => onChange(names.filter((own) => own !== name))}
                className="inline-flex size-4 cursor-pointer items-center justify-center rounded-1 hover:bg-accent-hover focus-visible:outline-2 focus-visible:outline-accent"
              >
                <X aria-hidden="true" className="size-3" />
              </button>
            </Chip>
          ))}
        </div>
      )}
      <div className="flex items-center gap-2">
        <TextField
          aria-label={inputLabel}
          placeholder="Add name"
          fieldSize="sm"
          className="min-w-0 flex-1"
          value={draft}
          onChange={(event) => {
            setDraft(event.target.value);
            setError(null);
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              add();
            }
          }}
        />
        <Button size="sm" variant="bordered" aria-label={addLabel} onClick={add}>
          Add
        </Button>
      </div>
      {error && <InlineNotice tone="danger" title={error} />}
    </div>
  );
}
