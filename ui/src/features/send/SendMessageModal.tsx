// The send message dialog: stages sends of cached messages to a queue of the same type, as copies
// or, with "Delete originals", as moves; in mode "edit_send" it stages one message with an edited
// body and edited attributes. It only stages: nothing is sent until the staged actions are
// published. The staging controller opens it, feeds it and does the staging through `onSubmit`.
//
// This module is loaded the first time the dialog opens (see LazySendMessageDialog), which keeps the
// code editor out of the page's entry module.
import { useState } from 'react';
import { Plus, Trash2 } from 'lucide-react';
import type { CachedMessage, QueueRecord, StagedAction } from '../../bridge/records';
import { BoundedText } from '../../components/ui/BoundedText';
import { Button } from '../../components/ui/Button';
import { Checkbox } from '../../components/ui/Checkbox';
import {
  Dialog,
  DialogBody,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from '../../components/ui/Dialog';
import { Select } from '../../components/ui/Select';
import { TextField } from '../../components/ui/TextField';
import { counted, plural } from '../../lib/format';
import { JsonEditor } from './JsonEditor';
import {
  buildEditedAttributes,
  checkBody,
  chosenDestinationId,
  destinationOptions,
  emptyAttributeRow,
  fillSendForm,
  type AttributeRow,
  type DeleteOriginalAvailability,
  type SendForm,
  type SendMode,
  type SendValues,
} from './sendForm';

export interface SendMessageDialogProps {
  isOpen: boolean;
  onOpenChange(open: boolean): void;
  mode: SendMode;
  /** The number of messages to stage. */
  messageCount: number;
  /** The selected queue; the dialog shows nothing without one. */
  sourceQueue: QueueRecord | null;
  /** The region's queues as the queue listing gave them. */
  availableQueues: QueueRecord[];
  /** The URLs of the queues whose dead-letter queue is the source queue. */
  sourceQueueUrls: string[];
  deleteOriginalAvailability: DeleteOriginalAvailability;
  /** Mode "edit_send": the message being edited. */
  editMessage?: CachedMessage | null;
  /** Mode "edit_send": the message's staged edit-and-send, which prefills the dialog. */
  stagedEdit?: StagedAction | null;
  /** Stages the actions; answers whether staging succeeded (the dialog then closes). */
  onSubmit(values: SendValues): Promise<boolean>;
}

interface FillSource {
  mode: SendMode;
  editMessage: CachedMessage | null;
  stagedEdit: StagedAction | null;
}

const sameFill = (a: FillSource | null, b: FillSource | null) =>
  a === b ||
  (a !== null && b !== null && a.mode === b.mode && a.editMessage === b.editMessage && a.stagedEdit === b.stagedEdit);

function availabilityLine(availability: DeleteOriginalAvailability, deleteOriginal: boolean, messages: string) {
  if (availability === 'checking') {
    return <p className="text-caption text-tertiary">{`Checking whether the selected ${messages} can still be deleted…`}</p>;
  }
  if (availability === 'unavailable') {
    return (
      <p className="text-caption text-accent-warning">{`Fetch the selected ${messages} again before staging Send & Delete.`}</p>
    );
  }
  if (deleteOriginal) {
    return (
      <p className="text-caption text-accent-warning">
        Originals will be deleted only after each destination send is confirmed.
      </p>
    );
  }
  return null;
}

export function SendMessageDialog({
  isOpen,
  onOpenChange,
  mode,
  messageCount,
  sourceQueue,
  availableQueues,
  sourceQueueUrls,
  deleteOriginalAvailability,
  editMessage = null,
  stagedEdit = null,
  onSubmit,
}: SendMessageDialogProps) {
  const [form, setForm] = useState<SendForm>(() => fillSendForm(mode, editMessage, stagedEdit));
  const [submitting, setSubmitting] = useState(false);
  // The field that moved into the bounded editor as a long character came in, and the caret it had.
  const [movedFocus, setMovedFocus] = useState<{ id: string; field: 'key' | 'value'; caret: number } | null>(null);

  // Filled each time the dialog opens and whenever what prefills it changes while it is open.
  const fillSource: FillSource | null = isOpen ? { mode, editMessage, stagedEdit } : null;
  const [filledFrom, setFilledFrom] = useState<FillSource | null>(null);
  if (!sameFill(filledFrom, fillSource)) {
    setFilledFrom(fillSource);
    if (fillSource) {
      setForm(fillSendForm(mode, editMessage, stagedEdit));
      setSubmitting(false);
    }
  }

  // The box follows the availability as it stands, whenever the answer came (the first opening
  // loads this module, and the answer may be in before it mounts): it shows the flag, a staged
  // edit's included, while the check runs and while every message is held, and is off while they
  // are not. A delete is staged only while every message is held, and the primary button says so.
  const deleteOriginalShown = form.deleteOriginal && deleteOriginalAvailability !== 'unavailable';
  const stagesDelete = form.deleteOriginal && deleteOriginalAvailability === 'available';

  if (!sourceQueue) return null;

  const options = destinationOptions(sourceQueue, availableQueues, sourceQueueUrls);
  const chosenId = chosenDestinationId(form.destinationId, options);
  const chosen = options.find((option) => option.queue.id === chosenId);
  const editing = mode === 'edit_send';
  const messages = plural(messageCount, 'message', 'messages');

  const setBody = (body: string) => setForm((current) => ({ ...current, body, bodyError: checkBody(body) }));
  const updateRow = (id: string, change: Partial<Pick<AttributeRow, 'key' | 'value'>>) =>
    setForm((current) => ({
      ...current,
      rows: current.rows.map((row) => (row.id === id ? { ...row, ...change } : row)),
    }));
  // A field that comes to hold a long character is edited in the bounded editor from then on, which
  // takes the focus with the caret where the field had it.
  const toEditor = (id: string, field: 'key' | 'value', text: string, caret: number) => {
    setForm((current) => ({
      ...current,
      rows: current.rows.map((row) => (row.id === id ? { ...row, [field]: text, long: { ...row.long, [field]: true } } : row)),
    }));
    setMovedFocus({ id, field, caret });
  };
  const addRow = () => setForm((current) => ({ ...current, rows: [...current.rows, emptyAttributeRow()] }));
  const removeRow = (id: string) =>
    setForm((current) => ({ ...current, rows: current.rows.filter((row) => row.id !== id) }));

  const submit = async () => {
    if (!chosen || submitting) return;
    const values: SendValues = {
      targetQueueId: chosen.queue.id,
      targetQueueUrl: chosen.queue.url,
      targetQueueName: chosen.queue.name,
      deleteOriginal: stagesDelete,
      ...(editing ? { editedBody: form.body, editedAttributes: buildEditedAttributes(form.rows) } : {}),
    };
    setSubmitting(true);
    try {
      if (await onSubmit(values)) onOpenChange(false);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Dialog open={isOpen} onOpenChange={onOpenChange} size={editing ? '4xl' : 'lg'}>
      <DialogHeader>
        <div className="flex min-w-0 flex-col gap-1">
          <DialogTitle>{editing ? 'Stage Edit & Send' : 'Stage Send'}</DialogTitle>
          <DialogDescription>
            <BoundedText text={`${counted(messageCount, 'message', 'messages')} from ${sourceQueue.name}`} />
          </DialogDescription>
          {editing && stagedEdit && (
            <p className="text-caption text-tertiary">Prefilled from your staged edit. Staging again replaces it.</p>
          )}
        </div>
      </DialogHeader>
      <DialogBody className="flex flex-col gap-4">
        <Select
          label="Destination queue"
          placeholder="Choose a destination"
          options={options.map((option) => ({ key: option.queue.id, label: option.label }))}
          selectedKey={chosen ? chosen.queue.id : ''}
          onSelectionChange={(key) => setForm((current) => ({ ...current, destinationId: key }))}
        />
        {editing && (
          <>
            <div className="flex flex-col gap-1.5">
              <div className="flex flex-col overflow-hidden rounded-3 border border-edge">
                <div className="border-b border-edge-subtle bg-surface px-3 py-1.5 text-caption text-tertiary">
                  Message body (JSON)
                </div>
                <div className="h-[18rem]">
                  <JsonEditor value={form.body} onChange={setBody} label="Message body" />
                </div>
              </div>
              {form.bodyError !== null && <p className="text-caption text-accent-danger">{form.bodyError}</p>}
            </div>
            <div className="flex flex-col gap-2">
              <div className="flex items-center justify-between gap-2">
                <span className="text-caption text-tertiary">Message attributes</span>
                <Button size="sm" variant="flat" startContent={<Plus aria-hidden="true" className="size-4" />} onClick={addRow}>
                  Add attribute
                </Button>
              </div>
              {form.rows.map((row, index) => (
                <div
                  key={row.id}
                  className="grid grid-cols-[minmax(0,1fr)_minmax(0,1fr)_auto_auto] items-center gap-2"
                >
                  {(['key', 'value'] as const).map((field) =>
                    row.long?.[field] ? (
                      <div key={field} className="h-9 min-w-0 overflow-hidden rounded-3 border border-edge">
                        <JsonEditor
                          plain
                          value={row[field]}
                          onChange={(text) => updateRow(row.id, { [field]: text })}
                          label={`Attribute ${field} ${index + 1}`}
                          focusAt={movedFocus?.id === row.id && movedFocus.field === field ? movedFocus.caret : undefined}
                        />
                      </div>
                    ) : (
                      <TextField
                        key={field}
                        fieldSize="sm"
                        flat
                        aria-label={`Attribute ${field} ${index + 1}`}
                        placeholder={field === 'key' ? 'Name' : 'Value'}
                        value={row[field]}
                        onChange={(event) => updateRow(row.id, { [field]: event.target.value })}
                        onLongCharacter={(text, caret) => toEditor(row.id, field, text, caret)}
                      />
                    ),
                  )}
                  <span className="font-mono text-micro text-tertiary">{row.dataType}</span>
                  <Button
                    size="sm"
                    variant="light"
                    color="danger"
                    iconOnly
                    aria-label="Remove attribute"
                    onClick={() => removeRow(row.id)}
                  >
                    <Trash2 aria-hidden="true" className="size-4" />
                  </Button>
                </div>
              ))}
            </div>
          </>
        )}
        <div className="flex flex-col gap-1.5">
          <Checkbox
            checked={deleteOriginalShown}
            disabled={deleteOriginalAvailability !== 'available'}
            onCheckedChange={(checked) => setForm((current) => ({ ...current, deleteOriginal: checked }))}
          >
            Delete originals after successful send
          </Checkbox>
          {availabilityLine(deleteOriginalAvailability, deleteOriginalShown, messages)}
        </div>
      </DialogBody>
      <DialogFooter>
        <Button variant="flat" onClick={() => onOpenChange(false)}>
          Cancel
        </Button>
        <Button
          color="primary"
          loading={submitting}
          disabled={!chosen || (editing && form.bodyError !== null)}
          onClick={() => void submit()}
        >
          {stagesDelete ? 'Stage Send & Delete' : 'Stage Send'}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

export default SendMessageDialog;
